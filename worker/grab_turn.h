// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

// Which free job slot may ask gearmand for a job: one at a time.
//
// gearmand wakes every connection that sleeps on a queue when a job comes
// (a NOOP to each); each asks for the job, all but one hear "no job" and go
// to sleep again. With every free slot waiting at gearmand, a worker that
// keeps up with its queue thus paid for each job with four packets per slot,
// on its side and on gearmand's. With the turn, one free slot waits at
// gearmand and the others wait here; the slot that gets a job passes the
// turn on at once, so the next free slot asks for the next job while the
// first one runs its check.
class GrabTurn {
 public:
  // Held turn; given back when it ends or by give_back(). Move-only.
  class Holder {
   public:
    Holder() = default;
    ~Holder() { give_back(); }
    Holder(Holder&& other) noexcept : turn_(other.turn_) { other.turn_ = nullptr; }
    Holder& operator=(Holder&& other) noexcept;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    explicit operator bool() const { return turn_ != nullptr; }
    // Lets the next free slot ask for a job; idempotent.
    void give_back();

   private:
    friend class GrabTurn;
    explicit Holder(GrabTurn* turn) : turn_(turn) {}
    GrabTurn* turn_ = nullptr;
  };

  // Waits for the turn; an empty holder once `stopping` is set and
  // wake_all() was called. Waiting slots are woken by nothing else: a worker
  // without jobs has one slot waking for gearmand's time-outs, not all.
  Holder take(const std::atomic<bool>& stopping);
  // Wakes every waiting slot to look at the stop request, which must be set
  // before.
  void wake_all();

 private:
  void give_back();

  std::mutex lock_;
  std::condition_variable free_;
  bool taken_ = false;
};
