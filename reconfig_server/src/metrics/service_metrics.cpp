/*
 * Keeps the counts and durations of the service's calls, store calls and notices. The constructor
 * registers the metrics and stores a raw pointer to each one that is updated later; the observer
 * methods turn enum values into array indexes and update through those pointers. The registry owns
 * the metrics, and holding it here keeps the pointers valid. Each reconfigure call has to be
 * reported once as started and once as ended, by success or failure, or the in-flight gauge
 * drifts.
 */
#include "metrics/service_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "metrics/atomic_histogram.h"

namespace veldra::metrics {
namespace {

// In the order of v1::Decision's values, which index the counters; reordering one without the
// other would count results under the wrong label.
constexpr std::array<const char*, 3> DECISION_NAMES = {"initial", "changed", "unchanged"};
// In the order of NoticeFailure's values. A new failure needs a name here, since an element left
// out would be a null pointer, from which no label can be made.
constexpr std::array<const char*, NOTICE_FAILURE_COUNT> NOTICE_FAILURE_NAMES = {"connect", "auth", "reply", "timeout"};

// A call reads some 25 records from the store, each a few milliseconds on a loaded machine; a call
// waiting for its turn can take seconds.
const std::vector<double> CALL_BUCKETS = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
// One store call or one Redis exchange: sub-millisecond on loopback, up to the time bounds.
const std::vector<double> EXCHANGE_BUCKETS = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5};

// Keeps the fraction, in the unit of the bucket bounds: 2500 microseconds become 0.0025.
double seconds(std::chrono::steady_clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// A code outside the known range, which a peer could send, is counted as UNKNOWN.
size_t code_index(grpc::StatusCode code) {
  // A negative code turns into a huge unsigned number, so the single comparison below covers both
  // ends of the range.
  const auto index = static_cast<size_t>(code);
  return index < STATUS_CODE_COUNT ? index : static_cast<size_t>(grpc::StatusCode::UNKNOWN);
}

}  // namespace

ServiceMetrics::ServiceMetrics(const std::string& version, std::chrono::system_clock::time_point started) {
  // Kept under its own type as well, because add_histograms is not part of prometheus::Registry.
  // Both pointers share one object, and its overridden Collect includes the histograms even when
  // called through the base type.
  const auto registry = std::make_shared<Registry>();
  registry_ = registry;
  auto& reconfigure_calls = prometheus::BuildCounter()
                                .Name("veldra_reconfigure_device_calls_total")
                                .Help("ReconfigureDevice calls ended, by result: initial, changed, unchanged, "
                                      "or the status code of a failure")
                                .Register(*registry_);
  // Decisions and failure codes are label values of one family, so its sum over all results is the
  // number of calls ended. Each starts at zero and shows in a scrape before it first happens.
  for (size_t i = 0; i < DECISION_NAMES.size(); ++i) {
    reconfigure_decisions_[i] = &reconfigure_calls.Add({{"result", DECISION_NAMES[i]}});
  }
  // Starts at 1 because 0 is OK, and a success is counted by its decision instead. Slot 0 stays
  // null and must not be incremented.
  for (size_t code = 1; code < STATUS_CODE_COUNT; ++code) {
    reconfigure_failures_[code] =
        &reconfigure_calls.Add({{"result", status_code_name(static_cast<grpc::StatusCode>(code))}});
  }
  // The empty label set gives a family of one histogram. Its address stays good because the family
  // holds its histograms through unique_ptr.
  reconfigure_duration_ = &registry
                               ->add_histograms("veldra_reconfigure_device_duration_seconds",
                                                "Time from a ReconfigureDevice call's arrival to its answer, waiting "
                                                "for its turn included")
                               .add({}, CALL_BUCKETS);
  reconfigure_in_flight_ = &prometheus::BuildGauge()
                                .Name("veldra_reconfigure_device_calls_in_flight")
                                .Help("ReconfigureDevice calls arrived and not yet answered")
                                .Register(*registry_)
                                .Add({});
  noop_calls_ = &prometheus::BuildCounter()
                     .Name("veldra_noop_calls_total")
                     .Help("Noop calls answered")
                     .Register(*registry_)
                     .Add({});

  auto& store_calls = prometheus::BuildCounter()
                          .Name("veldra_store_calls_total")
                          .Help("Calls to the store service ended, by method and status code")
                          .Register(*registry_);
  auto& store_durations = registry->add_histograms("veldra_store_call_duration_seconds",
                                                   "Duration of calls to the store service, by method");
  for (size_t method = 0; method < STORE_METHOD_COUNT; ++method) {
    const std::string name(STORE_METHOD_NAMES[method]);
    // Code 0 is included here, unlike above: a store call that succeeds is counted as OK.
    for (size_t code = 0; code < STATUS_CODE_COUNT; ++code) {
      store_calls_[method][code] =
          &store_calls.Add({{"method", name}, {"code", status_code_name(static_cast<grpc::StatusCode>(code))}});
    }
    store_durations_[method] = &store_durations.add({{"method", name}}, EXCHANGE_BUCKETS);
  }

  notices_published_ = &prometheus::BuildCounter()
                            .Name("veldra_notices_published_total")
                            .Help("Reconfiguration notices Redis accepted")
                            .Register(*registry_)
                            .Add({});
  notices_unheard_ = &prometheus::BuildCounter()
                          .Name("veldra_notices_unheard_total")
                          .Help("Reconfiguration notices published that no subscriber received (device offline)")
                          .Register(*registry_)
                          .Add({});
  auto& notices_failed = prometheus::BuildCounter()
                             .Name("veldra_notices_failed_total")
                             .Help("Reconfiguration notices not published, by reason: connect, auth, reply, timeout")
                             .Register(*registry_);
  for (size_t i = 0; i < NOTICE_FAILURE_COUNT; ++i) {
    notices_failed_[i] = &notices_failed.Add({{"reason", NOTICE_FAILURE_NAMES[i]}});
  }
  notice_exchange_duration_ =
      &registry
           ->add_histograms("veldra_notice_exchange_duration_seconds",
                            "Duration of one notice's exchange with Redis, from its turn to its end")
           .add({}, EXCHANGE_BUCKETS);

  // This gauge and the next are set once and not updated again, so no pointer to them is kept.
  prometheus::BuildGauge()
      .Name("process_start_time_seconds")
      .Help("Start time of the process since the Unix epoch, in seconds")
      .Register(*registry_)
      .Add({})
      .Set(std::chrono::duration<double>(started.time_since_epoch()).count());
  prometheus::BuildGauge()
      .Name("veldra_reconfig_build_info")
      .Help("Always 1; the version of the running service in its label")
      .Register(*registry_)
      .Add({{"version", version}})
      .Set(1);
}

ServiceMetrics::~ServiceMetrics() = default;

void ServiceMetrics::reconfigure_started() noexcept { reconfigure_in_flight_->Increment(); }

// The decision is used as an index without a check, so it must be one of the three named values.
void ServiceMetrics::reconfigure_succeeded(v1::Decision decision, std::chrono::steady_clock::duration took) noexcept {
  reconfigure_ended(reconfigure_decisions_[static_cast<size_t>(decision)], took);
}

void ServiceMetrics::reconfigure_failed(grpc::StatusCode code, std::chrono::steady_clock::duration took) noexcept {
  const size_t index = code_index(code);
  // OK is not a failure; a caller that says so gets counted as UNKNOWN rather than lost.
  reconfigure_ended(reconfigure_failures_[index == 0 ? static_cast<size_t>(grpc::StatusCode::UNKNOWN) : index], took);
}

// The common end of both outcomes, so durations cover failures too. The updates are separate: a
// scrape between them may show a call already counted and still in flight.
void ServiceMetrics::reconfigure_ended(prometheus::Counter* result, std::chrono::steady_clock::duration took) noexcept {
  result->Increment();
  reconfigure_duration_->observe(seconds(took));
  reconfigure_in_flight_->Decrement();
}

void ServiceMetrics::noop_called() noexcept { noop_calls_->Increment(); }

// A notice counts as either failed or published. The failure reason is read only when an error is
// set, and unheard notices are a subset of the published ones.
void ServiceMetrics::notice_ended(const NoticeOutcome& outcome) noexcept {
  if (outcome.error) {
    notices_failed_[static_cast<size_t>(outcome.failure)]->Increment();
  } else {
    notices_published_->Increment();
    if (outcome.unheard) notices_unheard_->Increment();
  }
  // Recorded for both outcomes, so the histogram's count comes to published plus failed.
  notice_exchange_duration_->observe(seconds(outcome.exchange));
}

// The code is mapped into range because it can come from the peer, while the method indexes
// directly and must be a valid StoreMethod. The parameter hides the helper named seconds; its
// value is already in that unit.
void ServiceMetrics::record(StoreMethod method, grpc::StatusCode code, double seconds) noexcept {
  const auto m = static_cast<size_t>(method);
  store_calls_[m][code_index(code)]->Increment();
  store_durations_[m]->observe(seconds);
}

}  // namespace veldra::metrics
