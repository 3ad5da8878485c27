// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

// What the worker does with jobs it cannot read, shared by all its slots.
//
// A payload that does not read as a job text at all (not base64, not whole
// cipher blocks, no type line after decoding) is most often this worker's own
// fault: a key or encryption setting that differs from the module's. Another
// worker may read it, so such a job is handed back to gearmand, which queues
// it again, rather than failed. After kStreak hand-backs in a row, with no
// readable job between, the worker takes no jobs for a pause (kFirstPause,
// doubling up to kLongestPause while it goes on), so that a misconfigured
// worker does not keep taking the queue's jobs from the workers that can run
// them. A job handed back that comes to this worker again, once other jobs
// have read well here, is damaged rather than foreign: it is failed for good.
class UndecodableJobs {
 public:
  using Clock = std::chrono::steady_clock;
  // A wrong key shows on every job: ten in a row without one readable job
  // between is a setting, not a stray damaged job, and costs no job since
  // all ten go back to the queue.
  static constexpr int kStreak = 10;
  // Long enough for other workers to run what was handed back, and to keep
  // the log to one burst per pause; a setting mended at the module side is
  // picked up again within the longest pause.
  static constexpr std::chrono::seconds kFirstPause{30};
  static constexpr std::chrono::seconds kLongestPause{600};
  // Handles of jobs handed back that are remembered.
  static constexpr size_t kRemembered = 4096;

  enum class Action { kHandBack, kFail };
  struct Verdict {
    Action action = Action::kHandBack;
    // Not zero: the streak is full and the worker takes no jobs for this long.
    std::chrono::seconds pause{0};
  };

  // A job that reads as a job text (whether its fields pass or not): the key
  // and encryption fit the module's; the streak and the pauses start over.
  void readable();
  // A job whose payload does not read as a job text; `handle` is gearmand's
  // handle of it, which stays the same when gearmand queues it again.
  Verdict unreadable(std::string_view handle, Clock::time_point now);
  // No job is to be taken before this time.
  Clock::time_point paused_until() const;

 private:
  void remember(std::string_view handle);

  mutable std::mutex mutex_;
  int streak_ = 0;
  bool key_fits_ = false;  // some job read well since the start
  std::chrono::seconds next_pause_ = kFirstPause;
  Clock::time_point paused_until_{};
  std::unordered_set<std::string> handed_back_;
  std::deque<std::string> handed_back_order_;  // oldest first, to forget
};
