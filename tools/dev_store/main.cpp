// dev-store: a development stand-in for the store service, serving a fleet from a JSON fixture.
// Not for production: it keeps everything in memory and checks no credentials.
#include <grpcpp/grpcpp.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "agent_simulator.h"
#include "fixture.h"
#include "listen_address.h"
#include "store_service.h"
#include "text/urls.h"

namespace {

using namespace veldra::dev_store;

// Used by the signal thread, handed to the agent simulator and, when verbose, to the service, so
// calls can overlap; the lock lets one line through at a time.
void log_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "dev-store: %s\n", line.c_str());
}

struct Options {
  std::string listen = "127.0.0.1:3001";
  std::string fixture;
  std::string simulate_agents;  // Redis URL; empty when off
  bool verbose = false;
};

// Reloads the fixture on SIGHUP and shuts the server down on SIGINT or SIGTERM. The signals
// are blocked in every thread, so only this one receives them.
void handle_signals(const sigset_t& signals, grpc::Server& server, DevStore& store, const std::string& fixture) {
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    // The set holds just SIGHUP, SIGINT and SIGTERM, so anything but SIGHUP means stop.
    if (signal != SIGHUP) break;
    LoadedFleet loaded = load_fixture(fixture);
    if (!loaded.fleet) {
      log_line("reload failed, still serving the previous fleet: " + loaded.error);
      continue;
    }
    // Counted first, because the next line moves the fleet away.
    const size_t devices = loaded.fleet->devices.size();
    store.replace_fleet(std::move(*loaded.fleet));
    log_line("reloaded " + fixture + " (" + std::to_string(devices) + " devices)");
  }
  // Lets server->Wait() in run return. Calls still running after two seconds are cancelled.
  server.Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

int run(const Options& options) {
  std::string error;
  auto address = parse_listen_address(options.listen, error);
  if (!address) {
    std::fprintf(stderr, "dev-store: %s\n", error.c_str());
    return 1;
  }
  LoadedFleet loaded = load_fixture(options.fixture);
  if (!loaded.fleet) {
    std::fprintf(stderr, "dev-store: bad fixture: %s\n", loaded.error.c_str());
    return 1;
  }
  DevStore store(std::move(*loaded.fleet));

  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<AgentSimulator> agents;
  if (!options.simulate_agents.empty()) {
    auto settings = veldra::parse_redis_url(options.simulate_agents);
    if (!settings.ok()) {
      std::fprintf(stderr, "dev-store: --simulate-agents: %s\n", settings.status().error_message().c_str());
      return 1;
    }
    agents = AgentSimulator::start(*settings, store, log_line, error);
    if (!agents) {
      std::fprintf(stderr, "dev-store: --simulate-agents: cannot subscribe at %s: %s\n",
                   veldra::mask_password(options.simulate_agents).c_str(), error.c_str());
      return 1;
    }
  }

  StoreService service(store, options.verbose ? StoreService::Log(log_line) : StoreService::Log());
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address->host + ":" + address->port, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "dev-store: cannot listen on %s\n", options.listen.c_str());
    return 1;
  }
  std::printf("dev-store listening on %s:%d\n", address->host.c_str(), port);
  std::fflush(stdout);

  std::thread signal_thread(handle_signals, std::cref(signals), std::ref(*server), std::ref(store),
                            std::cref(options.fixture));
  server->Wait();
  signal_thread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"dev-store: a development store service that serves a fleet from a JSON fixture, in memory.\n"
               "SIGHUP reloads the fixture; configurations and uploaded files are kept."};
  app.add_option("--listen", options.listen, "loopback HOST:PORT to serve on (port 0: any free port)")
      ->capture_default_str();
  app.add_option("--fixture", options.fixture, "JSON file with the fleet's records")->required();
  app.add_option("--simulate-agents", options.simulate_agents,
                 "Redis URL; act as the fleet's device agents: apply each configuration notice published there");
  app.add_flag("-v,--verbose", options.verbose, "log every store call on standard error");
  // On --help or a bad option this macro returns from main with CLI11's exit code, and run is not
  // reached.
  CLI11_PARSE(app, argc, argv);
  return run(options);
}
