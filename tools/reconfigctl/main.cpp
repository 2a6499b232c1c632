// reconfigctl: calls the reconfig service (and reads the store) from the command line.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdlib>

#include "commands.h"

namespace {

// An empty variable counts as unset, so an empty RECONFIG_URL gives the fallback and not an empty
// URL. The null test must come first, since getenv returns null for an unset name.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veldra::reconfigctl;
  // By default, a write to a pipe or socket whose reader has gone ends the process. With the
  // signal ignored, the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);

  Endpoints endpoints;
  // Set before the options are bound, so an option on the command line wins over the variable, and
  // the variable over the built-in address.
  endpoints.server = env_or("RECONFIG_URL", "http://127.0.0.1:3003");
  endpoints.store = env_or("STORE_URL", "http://127.0.0.1:3001");
  double timeout_seconds = 30;

  CLI::App app{"reconfigctl: reconfigure devices through the reconfig service and read stored configurations"};
  // Lets options of the main command follow the subcommand, as in `noop --timeout 5`. Subcommands
  // copy this setting when they are added, so it has to come before the add_subcommand calls.
  app.fallthrough();
  app.require_subcommand(1);
  app.add_option("--server", endpoints.server, "reconfig service URL (default: $RECONFIG_URL or http://127.0.0.1:3003)")
      ->capture_default_str();
  app.add_option("--store", endpoints.store, "store service URL (default: $STORE_URL or http://127.0.0.1:3001)")
      ->capture_default_str();
  app.add_option("--ca", endpoints.server_tls.ca,
                 "https --server: trust the CA certificates (PEM) in FILE instead of the system trust store");
  app.add_option("--cert", endpoints.server_tls.cert,
                 "https --server: present the certificate (PEM, with any intermediates) in FILE");
  app.add_option("--key", endpoints.server_tls.key, "https --server: the private key (PEM) of --cert");
  app.add_option("--timeout", timeout_seconds, "deadline of each call, in seconds")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();

  auto* noop_cmd = app.add_subcommand("noop", "check that the reconfig service answers");

  // Options are bound by reference to variables like these, which must therefore outlive the parse
  // and hold the user's values only after it.
  ReconfigureOptions reconfigure_options;
  std::string from_file;
  double wait_applied_seconds = 0;
  auto* reconfigure_cmd = app.add_subcommand(
      "reconfigure", "reconfigure devices: one line each (id, reconfigured or unchanged, config id), then a summary");
  // Not required, because ids may come from --from-file instead. With neither given, the parse
  // still succeeds and the list stays empty.
  reconfigure_cmd->add_option("device_ids", reconfigure_options.device_ids, "device ids");
  reconfigure_cmd->add_option("--from-file", from_file, "file with one device id per line ('-': standard input)");
  reconfigure_cmd->add_option("-j,--jobs", reconfigure_options.jobs, "calls in flight at once")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  reconfigure_cmd
      ->add_option("--retries", reconfigure_options.retry.retries,
                   "retry a call refused or cut off (UNAVAILABLE, UNKNOWN) up to N times, "
                   "with growing pauses (0.1 s doubling to 2 s)")
      ->check(CLI::Range(0, 20))
      ->capture_default_str();
  reconfigure_cmd->add_flag("--json", reconfigure_options.json, "one JSON object per device instead of text");
  auto* wait_option = reconfigure_cmd->add_option(
      "--wait-applied", wait_applied_seconds,
      "then wait up to SECONDS for the store to show each reconfigured device on its new configuration");
  wait_option->check(CLI::PositiveNumber);

  std::string config_id;
  auto* show_cmd = app.add_subcommand("show-config", "print a stored configuration as JSON");
  show_cmd->add_option("config_id", config_id, "configuration id")->required();

  PlanOptions plan_options;
  std::string plan_from_file;
  auto* plan_cmd = app.add_subcommand(
      "plan", "show what reconfiguring devices would change, reading the store (--store) only: one entry each "
              "(initial, unchanged, or would change with the changed fields), then a summary");
  plan_cmd->add_option("device_ids", plan_options.device_ids, "device ids");
  plan_cmd->add_option("--from-file", plan_from_file, "file with one device id per line ('-': standard input)");
  plan_cmd->add_option("-j,--jobs", plan_options.jobs, "devices planned at once")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  plan_cmd->add_flag("--json", plan_options.json, "one JSON object per device instead of text");

  std::string diff_a;
  std::string diff_b;
  auto* diff_cmd = app.add_subcommand("diff", "show the fields in which two stored configurations differ");
  diff_cmd->add_option("config_id_a", diff_a, "configuration id (before)")->required();
  diff_cmd->add_option("config_id_b", diff_b, "configuration id (after)")->required();

  // On bad arguments or --help this macro returns from main with CLI11's exit code, so the code
  // below runs only after a successful parse.
  CLI11_PARSE(app, argc, argv);
  // Seconds may be fractional: 1.5 becomes 1500 ms, and anything below a whole millisecond is cut
  // off.
  endpoints.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));

  if (noop_cmd->parsed()) return noop(endpoints);
  if (show_cmd->parsed()) return show_config(endpoints, config_id);
  if (diff_cmd->parsed()) return diff(endpoints, diff_a, diff_b);
  if (plan_cmd->parsed()) {
    std::string error;
    // The file is read before planning starts, so a failed read ends the run with 1 and no device
    // planned.
    if (!plan_from_file.empty() && !read_device_ids(plan_from_file, plan_options.device_ids, error)) {
      std::fprintf(stderr, "reconfigctl: %s\n", error.c_str());
      return 1;
    }
    return plan(endpoints, plan_options);
  }
  if (reconfigure_cmd->parsed()) {
    if (!from_file.empty()) {
      std::string error;
      if (!read_device_ids(from_file, reconfigure_options.device_ids, error)) {
        std::fprintf(stderr, "reconfigctl: %s\n", error.c_str());
        return 1;
      }
    }
    // The count tells an absent option from a given one; when absent, wait_applied keeps the
    // default of its own type.
    if (wait_option->count() > 0) {
      reconfigure_options.wait_applied = std::chrono::milliseconds(static_cast<long long>(wait_applied_seconds * 1000));
    }
    return reconfigure(endpoints, reconfigure_options);
  }
  // Not expected to be reached: require_subcommand(1) lets a parse succeed only with exactly one
  // subcommand, and each of the five is handled above.
  return 1;
}
