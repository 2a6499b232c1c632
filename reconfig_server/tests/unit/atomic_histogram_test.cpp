// The lock-free histograms and the registry that merges them with prometheus-cpp's families: a
// scrape must read exactly as it would with prometheus-cpp's own Histogram, and no observation
// may be lost to a concurrent one.
#include "metrics/atomic_histogram.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veldra::metrics {
namespace {

// The serialized lines, sorted: prometheus-cpp keeps a family's members in a hash map, so their
// order is not the order they were added in.
std::vector<std::string> scrape_lines(const prometheus::Collectable& registry) {
  std::istringstream text(prometheus::TextSerializer().Serialize(registry.Collect()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(HistogramRegistry, ScrapesAsPrometheusCppWithItsOwnHistograms) {
  const std::vector<double> bounds = {0.5, 1, 2.5};
  // Below, on and between the bounds, and beyond the last.
  const std::vector<double> values = {-1, 0, 0.5, 0.75, 1, 1, 2.5, 3, 1e9};

  prometheus::Registry theirs;
  auto& their_calls = prometheus::BuildCounter().Name("calls_total").Help("Calls").Register(theirs);
  auto& their_family = prometheus::BuildHistogram().Name("took_seconds").Help("Took, by way").Register(theirs);
  auto& their_bare =
      prometheus::BuildHistogram().Name("waited_seconds").Help("Waited").Register(theirs).Add({}, bounds);
  auto& their_a = their_family.Add({{"way", "a"}, {"kind", "k"}}, bounds);
  auto& their_b = their_family.Add({{"way", "b"}, {"kind", "k"}}, bounds);

  Registry ours;
  auto& our_calls = prometheus::BuildCounter().Name("calls_total").Help("Calls").Register(ours);
  auto& our_family = ours.add_histograms("took_seconds", "Took, by way");
  auto& our_a = our_family.add({{"way", "a"}, {"kind", "k"}}, bounds);
  auto& our_b = our_family.add({{"way", "b"}, {"kind", "k"}}, bounds);
  auto& our_bare = ours.add_histograms("waited_seconds", "Waited").add({}, bounds);

  EXPECT_EQ(scrape_lines(ours), scrape_lines(theirs)) << "before any observation";
  their_calls.Add({}).Increment(3);
  our_calls.Add({}).Increment(3);
  for (const double value : values) {
    their_a.Observe(value);
    our_a.observe(value);
    their_bare.Observe(value * 2);
    our_bare.observe(value * 2);
  }
  their_b.Observe(0.75);
  our_b.observe(0.75);
  EXPECT_EQ(scrape_lines(ours), scrape_lines(theirs));
}

TEST(AtomicHistogram, LosesNoObservationToAConcurrentOne) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 20000;
  // Sums of these are exact in a double, so the expected sum is exact too.
  const std::vector<double> values = {0.25, 0.5, 1, 3};
  AtomicHistogram histogram({0.5, 1, 2});

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&histogram, &values, t] {
      for (int i = 0; i < ROUNDS; ++i) histogram.observe(values[static_cast<size_t>(i + t) % values.size()]);
    });
  }
  for (auto& thread : threads) thread.join();

  const auto metric = histogram.collect().histogram;
  constexpr uint64_t EACH = THREADS * ROUNDS / 4;  // each value is observed as often as the others
  ASSERT_EQ(metric.bucket.size(), 4u);
  EXPECT_EQ(metric.bucket[0].cumulative_count, 2 * EACH);  // 0.25, 0.5
  EXPECT_EQ(metric.bucket[1].cumulative_count, 3 * EACH);  // and 1
  EXPECT_EQ(metric.bucket[2].cumulative_count, 3 * EACH);
  EXPECT_EQ(metric.bucket[3].cumulative_count, 4 * EACH);  // and 3, in +Inf
  EXPECT_EQ(metric.sample_count, 4 * EACH);
  EXPECT_EQ(metric.sample_sum, EACH * (0.25 + 0.5 + 1 + 3));
}

}  // namespace
}  // namespace veldra::metrics
