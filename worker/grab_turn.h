// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

// Which free job slots may ask gearmand for a job, and how many at once.
//
// gearmand wakes every connection that sleeps on a queue when a job comes
// (a NOOP to each); each asks for the job, all but one hear "no job" and go
// to sleep again. With every free slot waiting at gearmand, a worker that
// keeps up with its queue thus paid for each job with four packets per slot,
// on its side and on gearmand's. So while jobs are scarce one free slot at a
// time waits at gearmand and the others wait here; the slot that gets a job
// passes its turn on at once, so the next free slot asks for the next job
// while the first runs its check. While jobs are plentiful (a job came
// without a wait at gearmand) one more slot may ask at the same time, up to
// every slot, so that the round trips of the asking slots overlap when
// checks are cheap; the first ask that has to wait brings it back to one.
class GrabTurn {
 public:
  using Clock = std::chrono::steady_clock;
  // A job that came sooner after the ask came without a wait at gearmand:
  // a round trip on a loaded machine, far below a sleep until the next job.
  static constexpr std::chrono::milliseconds kPlentiful{2};

  // A held turn; given back when it ends or by give_back(). Move-only.
  class Holder {
   public:
    Holder() = default;
    ~Holder() { give_back(); }
    Holder(Holder&& other) noexcept : turn_(other.turn_), taken_(other.taken_) {
      other.turn_ = nullptr;
    }
    Holder& operator=(Holder&& other) noexcept;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    explicit operator bool() const { return turn_ != nullptr; }
    // A job came: lets the next free slot ask, and counts whether the job
    // came at once. Idempotent.
    void job_came();
    // Lets the next free slot ask; idempotent.
    void give_back();

   private:
    friend class GrabTurn;
    Holder(GrabTurn* turn, Clock::time_point taken) : turn_(turn), taken_(taken) {}
    GrabTurn* turn_ = nullptr;
    Clock::time_point taken_;
  };

  // At most `slots` turns at once (at least one).
  explicit GrabTurn(size_t slots) : most_(slots > 0 ? slots : 1) {}

  // Waits for a turn; an empty holder once `stopping` is set and wake_all()
  // was called. Waiting slots are woken by nothing else: a worker without
  // jobs has one slot waking for gearmand's time-outs, not all.
  Holder take(const std::atomic<bool>& stopping);
  // Wakes every waiting slot to look at the stop request, which must be set
  // before.
  void wake_all();

 private:
  // Gives a turn back; `plentiful` tells whether a job came at once, null
  // when none came.
  void give_back(const bool* plentiful);

  std::mutex lock_;
  std::condition_variable free_;
  const size_t most_;
  size_t turns_ = 1;  // slots that may ask at once now
  size_t taken_ = 0;  // turns held
};
