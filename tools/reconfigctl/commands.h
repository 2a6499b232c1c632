#pragma once
// The subcommands. Each returns the process exit status: 0 when every call succeeded.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "retry.h"

namespace veldra::reconfigctl {

struct Endpoints {
  std::string server;                        // the reconfig service
  std::string store;                         // the store service
  std::chrono::milliseconds timeout{30000};  // deadline of each call
  TlsFlags server_tls;                       // for an https server
};

int noop(const Endpoints& endpoints);

struct ReconfigureOptions {
  std::vector<std::string> device_ids;
  size_t jobs = 8;
  bool json = false;
  RetryPolicy retry;  // for calls refused or cut off (see retry.h)
  // When set: afterwards, wait this long at most for the store to show every reconfigured
  // device on its new configuration (as its agent reports once it has applied it).
  std::optional<std::chrono::milliseconds> wait_applied;
};

int reconfigure(const Endpoints& endpoints, const ReconfigureOptions& options);

int show_config(const Endpoints& endpoints, const std::string& config_id);

struct PlanOptions {
  std::vector<std::string> device_ids;
  size_t jobs = 8;
  bool json = false;
};

// What reconfiguring the devices would change, read from the store alone (nothing is written):
// one entry per device, then a summary. 0 when every device could be planned.
int plan(const Endpoints& endpoints, const PlanOptions& options);

// The field-level differences between two stored configurations (`id` aside). 0 when both
// were read, whether or not they differ.
int diff(const Endpoints& endpoints, const std::string& config_id_a, const std::string& config_id_b);

// Device ids from a file (or standard input for "-"), one per line; blank lines and lines
// starting with '#' are skipped, surrounding spaces trimmed. False with `error` when unreadable.
bool read_device_ids(const std::string& path, std::vector<std::string>& ids, std::string& error);

}  // namespace veldra::reconfigctl
