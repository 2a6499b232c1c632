#pragma once
// The result of reconfiguring one device, how it is printed, and the tally of a run.
#include <grpcpp/support/status.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace veldra::reconfigctl {

struct DeviceOutcome {
  std::string device_id;
  grpc::Status status;
  bool reconfigured = false;
  std::string config_id;  // when the call succeeded
};

// The text as a JSON string literal, quotes included.
std::string json_quote(const std::string& text);

// "dev-1   reconfigured  <config id>"; the id padded to `id_width`.
std::string human_line(const DeviceOutcome& outcome, size_t id_width);

// {"deviceId":..., "deviceWasReconfigured":..., "deviceConfigId":...} or {"deviceId":..., "error":{...}}
std::string json_line(const DeviceOutcome& outcome);

// Counts the outcomes of a run for its summary line: each kind of success by its label (in the
// order given), failures by status code.
class Tally {
 public:
  // reconfigure's: "done 6: reconfigured 4, unchanged 1, failed 1 (NOT_FOUND 1)"
  Tally() : Tally("done", {"reconfigured", "unchanged"}) {}
  Tally(std::string title, std::vector<std::string> labels);

  void add(const DeviceOutcome& outcome);  // one of reconfigure's outcomes
  void count(const std::string& label);    // a success; `label` is one of the labels
  void fail(const grpc::Status& status);
  size_t done() const;
  size_t failed() const;
  // "<title> <done>: <label> <count>, ..., failed <count> (<CODE> <count>, ...)"
  std::string summary() const;

 private:
  std::string title_;
  std::vector<std::pair<std::string, size_t>> successes_;
  std::map<std::string, size_t> failures_by_code_;
};

}  // namespace veldra::reconfigctl
