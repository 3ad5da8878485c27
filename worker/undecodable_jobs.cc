// SPDX-License-Identifier: Apache-2.0
#include "worker/undecodable_jobs.h"

#include <algorithm>

void UndecodableJobs::readable() {
  const std::lock_guard<std::mutex> lock(mutex_);
  streak_ = 0;
  key_fits_ = true;
  next_pause_ = kFirstPause;
}

UndecodableJobs::Verdict UndecodableJobs::unreadable(std::string_view handle,
                                                     Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Verdict verdict;
  const bool seen = handed_back_.count(std::string(handle)) != 0;
  if (seen && key_fits_) {
    verdict.action = Action::kFail;
    return verdict;
  }
  if (!seen) remember(handle);
  // Jobs taken while a pause has already begun (other slots were waiting
  // for one) do not start another.
  if (++streak_ >= kStreak && now >= paused_until_) {
    verdict.pause = next_pause_;
    paused_until_ = now + next_pause_;
    next_pause_ = std::min(next_pause_ * 2, kLongestPause);
    streak_ = 0;
  }
  return verdict;
}

UndecodableJobs::Clock::time_point UndecodableJobs::paused_until() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return paused_until_;
}

void UndecodableJobs::remember(std::string_view handle) {
  handed_back_order_.emplace_back(handle);
  handed_back_.insert(handed_back_order_.back());
  if (handed_back_order_.size() > kRemembered) {
    handed_back_.erase(handed_back_order_.front());
    handed_back_order_.pop_front();
  }
}
