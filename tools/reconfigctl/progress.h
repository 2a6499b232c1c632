#pragma once
// A one-line progress bar on standard error, drawn only when that is a terminal.
#include <chrono>
#include <cstddef>

namespace veldra::reconfigctl {

class ProgressBar {
 public:
  explicit ProgressBar(size_t total);
  // Redraws with the new counts (at most every 50 ms, and always at the end).
  void update(size_t done, size_t failed);
  // Removes the bar so that a line can be printed; the next update draws it again.
  void clear();

 private:
  void draw();

  bool enabled_;
  size_t total_;
  size_t done_ = 0;
  size_t failed_ = 0;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace veldra::reconfigctl
