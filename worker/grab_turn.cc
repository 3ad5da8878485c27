// SPDX-License-Identifier: Apache-2.0
#include "worker/grab_turn.h"

GrabTurn::Holder& GrabTurn::Holder::operator=(Holder&& other) noexcept {
  if (this != &other) {
    give_back();
    turn_ = other.turn_;
    taken_ = other.taken_;
    other.turn_ = nullptr;
  }
  return *this;
}

void GrabTurn::Holder::job_came() {
  if (turn_ == nullptr) return;
  const bool plentiful = Clock::now() - taken_ < kPlentiful;
  turn_->give_back(&plentiful);
  turn_ = nullptr;
}

void GrabTurn::Holder::give_back() {
  if (turn_ != nullptr) turn_->give_back(nullptr);
  turn_ = nullptr;
}

GrabTurn::Holder GrabTurn::take(const std::atomic<bool>& stopping) {
  std::unique_lock<std::mutex> guard(lock_);
  free_.wait(guard, [&] { return taken_ < turns_ || stopping.load(); });
  if (stopping.load()) return Holder();
  ++taken_;
  return Holder(this, Clock::now());
}

void GrabTurn::give_back(const bool* plentiful) {
  bool opened = false;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    --taken_;
    if (plentiful == nullptr || !*plentiful) {
      turns_ = 1;
    } else if (turns_ < most_) {
      ++turns_;
      opened = true;
    }
  }
  // This turn, and the one just opened.
  free_.notify_one();
  if (opened) free_.notify_one();
}

void GrabTurn::wake_all() {
  // Under the lock: a slot between its look at the request and its wait
  // cannot miss this.
  const std::lock_guard<std::mutex> guard(lock_);
  free_.notify_all();
}
