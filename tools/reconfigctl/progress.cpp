/*
 * Draws the bar in place on one terminal line, limiting redraws by time, and does nothing when
 * disabled.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace veldra::reconfigctl {
namespace {
constexpr size_t WIDTH = 30;
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(50);
}  // namespace

ProgressBar::ProgressBar(size_t total) : enabled_(isatty(STDERR_FILENO) == 1 && total > 0), total_(total) {}

void ProgressBar::update(size_t done, size_t failed) {
  done_ = done;
  failed_ = failed;
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // A bar that was cleared, or a run that is complete, skips the time limit.
  if (shown_ && done_ < total_ && now - last_draw_ < REDRAW_INTERVAL) return;
  last_draw_ = now;
  draw();
}

void ProgressBar::clear() {
  if (!enabled_ || !shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

void ProgressBar::draw() {
  // Integer division rounds down: 10 of 40 gives 10 * 30 / 40 = 7 marks and 23 dots. `done_` must
  // not exceed `total_`, since WIDTH - filled is unsigned.
  const size_t filled = total_ == 0 ? WIDTH : done_ * WIDTH / total_;
  std::string bar(filled, '#');
  bar.append(WIDTH - filled, '.');
  std::fprintf(stderr, "\r\033[K[%s] %zu/%zu", bar.c_str(), done_, total_);
  if (failed_ > 0) std::fprintf(stderr, "  failed %zu", failed_);
  std::fflush(stderr);
  shown_ = true;
}

}  // namespace veldra::reconfigctl
