// SPDX-License-Identifier: Apache-2.0
#include "worker/grab_turn.h"

GrabTurn::Holder& GrabTurn::Holder::operator=(Holder&& other) noexcept {
  if (this != &other) {
    give_back();
    turn_ = other.turn_;
    other.turn_ = nullptr;
  }
  return *this;
}

void GrabTurn::Holder::give_back() {
  if (turn_ != nullptr) turn_->give_back();
  turn_ = nullptr;
}

GrabTurn::Holder GrabTurn::take(const std::atomic<bool>& stopping) {
  std::unique_lock<std::mutex> guard(lock_);
  free_.wait(guard, [&] { return !taken_ || stopping.load(); });
  if (stopping.load()) return Holder();
  taken_ = true;
  return Holder(this);
}

void GrabTurn::give_back() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    taken_ = false;
  }
  free_.notify_one();
}

void GrabTurn::wake_all() {
  // Under the lock: a slot between its look at the request and its wait
  // cannot miss this.
  const std::lock_guard<std::mutex> guard(lock_);
  free_.notify_all();
}
