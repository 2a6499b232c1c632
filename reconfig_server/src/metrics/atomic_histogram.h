#pragma once
// Histograms that record with atomic additions alone, collected in prometheus-cpp's own form.
// prometheus-cpp's Histogram locks a mutex on every observation, and the service's histograms are
// shared: every ReconfigureDevice call records into the one call-duration histogram as it ends,
// and every store call into its method's.
#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/labels.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veldra::metrics {

class AtomicHistogram {
 public:
  // `boundaries`, ascending, are the buckets' upper bounds; a last bucket, +Inf, takes the rest.
  explicit AtomicHistogram(std::vector<double> boundaries)
      : boundaries_(std::move(boundaries)), counts_(new std::atomic<uint64_t>[boundaries_.size() + 1]()) {}

  // The bucket is the first whose bound is not below the value, as prometheus-cpp places it.
  void observe(double value) noexcept {
    const auto bucket =
        std::find_if(boundaries_.begin(), boundaries_.end(), [value](double bound) { return value <= bound; });
    counts_[static_cast<size_t>(bucket - boundaries_.begin())].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);
  }

  // Cumulative buckets, the count (that of +Inf) and the sum. A collection during an observation
  // may see it in its bucket but not yet in the sum.
  prometheus::ClientMetric collect() const {
    prometheus::ClientMetric metric;
    uint64_t cumulative = 0;
    metric.histogram.bucket.reserve(boundaries_.size() + 1);
    for (size_t i = 0; i <= boundaries_.size(); ++i) {
      cumulative += counts_[i].load(std::memory_order_relaxed);
      const double bound = i < boundaries_.size() ? boundaries_[i] : std::numeric_limits<double>::infinity();
      metric.histogram.bucket.push_back({cumulative, bound});
    }
    metric.histogram.sample_count = cumulative;
    metric.histogram.sample_sum = sum_.load(std::memory_order_relaxed);
    return metric;
  }

 private:
  const std::vector<double> boundaries_;
  const std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0.0};
};

// One histogram metric: a histogram per label set, all added before the family is collected or
// recorded into (the list is not guarded), each living as long as the family.
class HistogramFamily final : public prometheus::Collectable {
 public:
  HistogramFamily(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

  AtomicHistogram& add(prometheus::Labels labels, std::vector<double> boundaries) {
    members_.emplace_back(std::move(labels), std::make_unique<AtomicHistogram>(std::move(boundaries)));
    return *members_.back().second;
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily family{name_, help_, prometheus::MetricType::Histogram, {}};
    family.metric.reserve(members_.size());
    for (const auto& [labels, histogram] : members_) {
      prometheus::ClientMetric metric = histogram->collect();
      for (const auto& [name, value] : labels) metric.label.push_back({name, value});
      family.metric.push_back(std::move(metric));
    }
    return {std::move(family)};
  }

 private:
  const std::string name_;
  const std::string help_;
  std::vector<std::pair<prometheus::Labels, std::unique_ptr<AtomicHistogram>>> members_;
};

// prometheus-cpp's registry, for the counters and gauges, which record lock-free already (a
// compare-and-swap on an atomic double), with histogram families of our own collected after its
// families. Families are added before the registry is collected.
class Registry final : public prometheus::Registry {
 public:
  HistogramFamily& add_histograms(std::string name, std::string help) {
    histograms_.push_back(std::make_unique<HistogramFamily>(std::move(name), std::move(help)));
    return *histograms_.back();
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> families = prometheus::Registry::Collect();
    for (const auto& histograms : histograms_) {
      for (auto& family : histograms->Collect()) families.push_back(std::move(family));
    }
    return families;
  }

 private:
  std::vector<std::unique_ptr<HistogramFamily>> histograms_;
};

}  // namespace veldra::metrics
