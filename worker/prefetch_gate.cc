// SPDX-License-Identifier: Apache-2.0
#include "worker/prefetch_gate.h"

#include <algorithm>

#include "worker/worker_metrics.h"

namespace {

// Each new time weighs an eighth: the last dozen or so jobs count.
constexpr double kWeight = 1.0 / 8;

double seconds(PrefetchGate::Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

void smooth(double* average, bool* seen, double sample) {
  *average = *seen ? *average + kWeight * (sample - *average) : sample;
  *seen = true;
}

}  // namespace

void PrefetchGate::check_ran(Clock::duration busy) {
  bool opened = false;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    smooth(&check_seconds_, &seen_check_, std::max(0.0, seconds(busy)));
    opened = decide();
  }
  if (opened) opened_.notify_all();
}

void PrefetchGate::job_came_after(Clock::duration gap) {
  bool opened = false;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!seen_check_) return;
    smooth(&gap_seconds_, &seen_gap_, std::clamp(seconds(gap), 0.0, check_seconds_));
    opened = decide();
  }
  if (opened) opened_.notify_all();
}

bool PrefetchGate::decide() {
  if (!seen_check_ || !seen_gap_) return false;
  const bool was_open = open_;
  if (!open_ && gap_seconds_ > kOpenShare * check_seconds_) open_ = true;
  if (open_ && gap_seconds_ < kCloseShare * check_seconds_) open_ = false;
  if (open_ != was_open) worker_metrics().set_spare_slots_open(open_);
  return open_ && !was_open;
}

bool PrefetchGate::open() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return open_;
}

bool PrefetchGate::wait_open(const std::atomic<bool>& stopping) {
  std::unique_lock<std::mutex> guard(lock_);
  opened_.wait(guard, [&] { return open_ || stopping.load(); });
  return !stopping.load();
}

void PrefetchGate::wake_all() {
  // Under the lock: a slot between its look at the request and its wait
  // cannot miss this.
  const std::lock_guard<std::mutex> guard(lock_);
  opened_.notify_all();
}
