// Store peers that misbehave the way real ones do, met after the service has started against a
// working store: a connection that goes silent after answering a keepalive PING, a store that
// answers every connection with GOAWAY and closes it, and a store that refuses every stream. The
// service must end the calls it cannot serve soon and plainly, must not hammer the store with
// connections, and must serve again once a store answers.
#include <algorithm>
#include <functional>
#include <future>
#include <mutex>

#include "harness/freeze_proxy.h"
#include "harness/misbehaving_store.h"
#include "reconfigure_helpers.h"

namespace veldra::test_support::reconfigure {
namespace {

using Clock = std::chrono::steady_clock;

struct TimedOutcome {
  grpc::Status status;
  Clock::duration took;
};

// What a client answers for a store it has no usable connection to: gRPC C++ ends the call
// UNAVAILABLE, the service's own link UNKNOWN with "Service was not ready: " and the cause.
bool store_unreachable(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::UNAVAILABLE ||
         (status.error_code() == grpc::StatusCode::UNKNOWN &&
          status.error_message().starts_with("Service was not ready: "));
}

std::string describe(const TimedOutcome& outcome) {
  return "status " + std::to_string(outcome.status.error_code()) + " \"" + outcome.status.error_message() +
         "\" after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(outcome.took).count()) +
         " ms";
}

// The most of `times` within any one second.
int busiest_second(std::vector<Clock::time_point> times) {
  std::sort(times.begin(), times.end());
  int most = 0;
  size_t first = 0;
  for (size_t last = 0; last < times.size(); ++last) {
    while (times[last] - times[first] >= 1s) ++first;
    most = std::max(most, static_cast<int>(last - first + 1));
  }
  return most;
}

class StoreMisbehavingTest : public ReconfigureTest {
 protected:
  // The service, started against the fake store through `proxy` and shown to serve.
  ServiceProcess* start_through(FreezeProxy& proxy) {
    store().put_device(make_device("dev-1"));
    ServiceProcess* service =
        start({.env = {{"STORE_URL", "http://127.0.0.1:" + std::to_string(proxy.port())}}, .with_redis = false});
    if (service == nullptr) return nullptr;
    const Outcome first = reconfigure(*service, "dev-1");
    EXPECT_TRUE(first.status.ok()) << first.status.error_message();
    return first.status.ok() ? service : nullptr;
  }

  // `callers` threads each calling ReconfigureDevice back to back for `span`, every call with
  // `deadline`: every outcome, with how long its call took.
  static std::vector<TimedOutcome> steady_calls(ServiceProcess& service, int callers, Clock::duration span,
                                                std::chrono::milliseconds deadline) {
    service.channel();  // made before the callers share it
    const auto end = Clock::now() + span;
    std::mutex mutex;
    std::vector<TimedOutcome> outcomes;
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < 10000 && Clock::now() < end; ++n) {
          const auto started = Clock::now();
          const grpc::Status status = reconfigure(service, "dev-1", deadline).status;
          const TimedOutcome outcome{status, Clock::now() - started};
          std::lock_guard lock(mutex);
          outcomes.push_back(outcome);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return outcomes;
  }

  // The outcomes that fail `expected`, described, the first few of them.
  static std::string unexpected(const std::vector<TimedOutcome>& outcomes,
                                const std::function<bool(const TimedOutcome&)>& expected) {
    std::string out;
    int count = 0;
    for (const auto& outcome : outcomes) {
      if (expected(outcome)) continue;
      if (++count <= 5) out += "\n  " + describe(outcome);
    }
    return count == 0 ? "" : std::to_string(count) + " of " + std::to_string(outcomes.size()) + " calls:" + out;
  }

  // Once the proxy points at the fake store again, a call succeeds within a few seconds: the
  // link's backoff between attempts stays short whatever the store did before.
  static void expect_served_again(ServiceProcess& service, FreezeProxy& proxy, uint16_t store_port) {
    proxy.redirect(store_port);
    const auto back = Clock::now();
    bool ok = false;
    while (!ok && Clock::now() - back < 5s) {
      ok = reconfigure(service, "dev-1", 2s).status.ok();
      if (!ok) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(ok) << "no call succeeded within 5 s of the store answering again";
  }
};

// ---- Silent after an answered PING

struct SilenceCase {
  std::string name;
  int calls_after_ping;  // started, and held at the store, between the answered PING and the freeze
};

void PrintTo(const SilenceCase& c, std::ostream* out) { *out << c.name; }

class StoreSilentAfterPingTest : public StoreMisbehavingTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(StoreSilentAfterPingTest, CallsHeldThereEndUnavailableAndServingResumesWithinThirtySeconds) {
  constexpr int HELD_FIRST = 4;
  const int held_total = HELD_FIRST + GetParam().calls_after_ping;
  FreezeProxy proxy(store().port());
  ServiceProcess* service = start_through(proxy);
  ASSERT_NE(service, nullptr);

  // A slow query keeps calls open at the store past the link's keepalive PING. The store answers
  // it, and the ACK is the last the service ever reads from that connection (a gRPC server would
  // send a WINDOW_UPDATE with it, which the proxy drops).
  store().delay("FindDevice", 25s);
  store().clear_calls();
  std::vector<std::future<Outcome>> held;
  const auto hold = [&](int count) {
    for (int i = 0; i < count; ++i) {
      held.push_back(std::async(std::launch::async, [service] { return reconfigure(*service, "dev-1", 60s); }));
    }
  };
  hold(HELD_FIRST);
  ASSERT_TRUE(store().wait_for_calls(HELD_FIRST, 10s));
  // PINGs that go with starting calls (a client measuring the link) are over within a second;
  // the one that follows is the keepalive PING, after silence.
  std::this_thread::sleep_for(1s);
  const int pings_before = proxy.pings_answered();
  proxy.go_silent_after_ping_answer();
  ASSERT_TRUE(proxy.wait_for_pings_answered(pings_before + 1, 20s)) << "no PING answered while calls were open";
  // Any other connection the calls went to has been as silent as long, and pings with it.
  std::this_thread::sleep_for(1s);
  hold(GetParam().calls_after_ping);
  ASSERT_TRUE(store().wait_for_calls(held_total, 10s));
  proxy.freeze();
  const auto frozen_at = Clock::now();
  store().delay("FindDevice", 0ms);

  // New calls, one a second, each with a short deadline, until one succeeds.
  std::optional<Clock::duration> resumed_after;
  while (!resumed_after && Clock::now() - frozen_at < 40s) {
    if (reconfigure(*service, "dev-1", 3s).status.ok()) {
      resumed_after = Clock::now() - frozen_at;
    } else {
      std::this_thread::sleep_for(1s);
    }
  }
  EXPECT_TRUE(resumed_after.has_value()) << "no call succeeded within 40 s of the freeze";
  if (resumed_after) {
    EXPECT_LE(*resumed_after, 30s);
  }

  for (auto& call : held) {
    ASSERT_EQ(call.wait_until(frozen_at + 35s), std::future_status::ready)
        << "a call stayed held at the silent connection";
    const Outcome outcome = call.get();
    EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::UNAVAILABLE) << outcome.status.error_message();
  }
  EXPECT_GE(proxy.accepted(), 2) << "serving resumed on a fresh connection";
}

INSTANTIATE_TEST_SUITE_P(Store, StoreSilentAfterPingTest,
                         ::testing::Values(SilenceCase{"NoCallsBetweenPingAndSilence", 0},
                                           SilenceCase{"NewCallsBetweenPingAndSilence", 4}),
                         [](const auto& info) { return info.param.name; });

// ---- GOAWAY on every connection

TEST_F(StoreMisbehavingTest, AStoreSayingGoawayToEveryConnectionIsNotHammeredAndCallsFailFast) {
  FreezeProxy proxy(store().port());
  ServiceProcess* service = start_through(proxy);
  ASSERT_NE(service, nullptr);
  MisbehavingStore goaway(MisbehavingStore::Behaviour::GoawayAtOnce);
  proxy.redirect(goaway.port());

  const std::vector<TimedOutcome> outcomes = steady_calls(*service, 20, 5s, 5s);
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(unexpected(outcomes, [](const TimedOutcome& o) { return store_unreachable(o.status); }), "");
  EXPECT_EQ(unexpected(outcomes, [](const TimedOutcome& o) { return o.took <= 1500ms; }), "")
      << "calls end well before their 5 s deadline";

  const auto attempts = goaway.connections();
  EXPECT_GE(attempts.size(), 1u) << "the service never reached the store";
  // gRPC C++'s client, the reference, reconnects at once after a connection that reached its
  // SETTINGS (several hundred attempts a second here); the bound is the service's own link's.
  if (store_client_under_test() != "grpc") {
    EXPECT_LE(busiest_second(attempts), 20) << attempts.size() << " connections in all";
  }

  expect_served_again(*service, proxy, store().port());
}

// ---- Every stream refused

TEST_F(StoreMisbehavingTest, AStoreRefusingEveryStreamFailsEachCallUnavailableAfterOneRetryAtMost) {
  FreezeProxy proxy(store().port());
  ServiceProcess* service = start_through(proxy);
  ASSERT_NE(service, nullptr);
  MisbehavingStore refusing(MisbehavingStore::Behaviour::RefuseEveryStream);
  proxy.redirect(refusing.port());

  // Until a call has been refused the link may still be reconnecting; once one has, every
  // connection it makes is up within its longest backoff (1 s).
  bool refused = false;
  grpc::Status last;
  for (const auto start = Clock::now(); !refused && Clock::now() - start < 10s;) {
    last = reconfigure(*service, "dev-1", 5s).status;
    refused = last.error_code() == grpc::StatusCode::UNAVAILABLE && refusing.streams_opened() > 0;
    if (!refused) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(refused) << "no call was refused by the store within 10 s; the last ended with status "
                       << last.error_code() << " \"" << last.error_message() << "\", " << refusing.streams_opened()
                       << " streams opened there";
  std::this_thread::sleep_for(2s);

  const int streams_before = refusing.streams_opened();
  const std::vector<TimedOutcome> outcomes = steady_calls(*service, 10, 3s, 5s);
  const int streams = refusing.streams_opened() - streams_before;
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(unexpected(outcomes,
                       [](const TimedOutcome& o) { return o.status.error_code() == grpc::StatusCode::UNAVAILABLE; }),
            "");
  EXPECT_EQ(unexpected(outcomes, [](const TimedOutcome& o) { return o.took <= 1500ms; }), "")
      << "calls end well before their 5 s deadline";
  // Each call reaches the store, and is sent again at most once.
  const int calls = static_cast<int>(outcomes.size());
  EXPECT_GE(streams, calls);
  EXPECT_LE(streams, 2 * calls);

  expect_served_again(*service, proxy, store().port());
}

}  // namespace
}  // namespace veldra::test_support::reconfigure
