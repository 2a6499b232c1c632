#pragma once
// The result of reconfiguring one device, how it is printed, and the tally of a run.
#include <grpcpp/support/status.h>

#include <map>
#include <string>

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

class Tally {
 public:
  void add(const DeviceOutcome& outcome);
  size_t done() const { return reconfigured_ + unchanged_ + failed(); }
  size_t reconfigured() const { return reconfigured_; }
  size_t unchanged() const { return unchanged_; }
  size_t failed() const;
  // "done 6: reconfigured 4, unchanged 1, failed 1 (NOT_FOUND 1)"
  std::string summary() const;

 private:
  size_t reconfigured_ = 0;
  size_t unchanged_ = 0;
  std::map<std::string, size_t> failures_by_code_;
};

}  // namespace veldra::reconfigctl
