// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// Whether the worker's spare job slots may take jobs ahead of a free
// executor.
//
// A slot whose check has ended still submits the result and asks gearmand
// for its next job before its executor gets another request: a few round
// trips during which the executor idles. Where a check takes far longer than
// those round trips, that idle time is small, and a spare slot that took a
// job ahead would only hold it from the other workers of the queue while it
// waits for an executor, and cost a wake-up per job on a machine that the
// checks keep busy. Where checks are as quick as the round trips, the
// executors would idle much of the time: then each spare slot keeps a job
// ready for the next executor that comes free.
//
// So the gate opens while the round trips between a slot's checks come to
// more than an eighth of a check's time, and closes below a sixteenth (the
// band keeps it from flapping). Both times are smoothed over the last dozen
// jobs or so. It starts closed: no job is taken ahead before the worker has
// seen what its checks take.
class PrefetchGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kOpenShare = 1.0 / 8;
  static constexpr double kCloseShare = 1.0 / 16;

  // An executor ran one check for `busy` (request to answer).
  void check_ran(Clock::duration busy);
  // A slot took its next job `gap` after its executor's check ended. A gap
  // longer than a check (jobs were scarce) counts as one check's time, so
  // that a quiet spell does not keep the gate open long after it.
  void job_came_after(Clock::duration gap);

  bool open() const;
  // Waits while the gate is closed; false once `stopping` is set and
  // wake_all() was called.
  bool wait_open(const std::atomic<bool>& stopping);
  // Wakes every waiting slot to look at the stop request, which must be set
  // before.
  void wake_all();

 private:
  // With the lock held: opens or closes by the smoothed times; true when it
  // has just opened.
  bool decide();

  mutable std::mutex lock_;
  std::condition_variable opened_;
  double check_seconds_ = 0;  // smoothed; 0 until the first check
  double gap_seconds_ = 0;    // smoothed; 0 until the first gap
  bool seen_check_ = false;
  bool seen_gap_ = false;
  bool open_ = false;
};
