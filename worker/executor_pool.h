// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "worker/local_executor.h"

class ExecutorLease;

// The worker's local executors, shared by its job slots. An executor's
// time-out is fixed when it starts; the worker enforces each job's own
// time-out itself (LocalExecutor::run), so one executor serves every job
// whose time-out is at most its own. To keep the executor's time-out, which
// still ends a plugin whose executor is gone, close to the job's, executors
// are kept per time-out class: the job's time-out rounded up to a power of
// two. Many different time-outs thus share a handful of executors instead of
// starting one each.
//
// At most `max_busy` executors run checks at once (a slot waits for one to
// come free), and at most `capacity` exist: a new one replaces the idle
// executor used least recently. The capacity must exceed `max_busy`, so that
// there is always an idle executor to replace. Executors are started and
// stopped outside the pool's lock: a slot that waits for a start holds up
// nobody else.
class ExecutorPool {
 public:
  struct Settings {
    std::string program;     // the fastprobe executor
    std::string result_dir;  // the worker's private directory
    size_t max_busy = 4;
    size_t capacity = 8;
  };

  explicit ExecutorPool(Settings settings);
  ~ExecutorPool();
  ExecutorPool(const ExecutorPool&) = delete;
  ExecutorPool& operator=(const ExecutorPool&) = delete;

  // The longest time-out an executor is started with: a day.
  static constexpr int kLongestTimeout = 86400;
  // The time-out an executor for a job with time-out `timeout` is started
  // with: the next power of two, but never above kLongestTimeout (nor below
  // `timeout`).
  static int executor_timeout(int timeout);

  // An idle executor for a job with time-out `timeout`, now busy for the
  // caller until the lease ends; an empty lease with `error` set when a new
  // one cannot be started. Waits while `max_busy` executors are busy: they
  // come free within their checks' time-outs.
  ExecutorLease acquire(int timeout, std::string* error);

  // Stops every executor (they are idle when the worker stops).
  void stop_all();

  size_t size();

 private:
  friend class ExecutorLease;
  struct Entry {
    std::unique_ptr<LocalExecutor> executor;
    bool busy = false;
    uint64_t last_used = 0;
  };

  // Gives a busy executor back; one that is not `healthy` is stopped.
  void release(LocalExecutor* executor, bool healthy);
  // With the lock held: takes the idle executor used least recently out of
  // the pool, for the caller to stop; null when every one is busy.
  std::unique_ptr<LocalExecutor> take_oldest_idle();
  std::unique_ptr<LocalExecutor> start_executor(int timeout, unsigned serial, std::string* error);

  Settings settings_;
  std::mutex lock_;
  std::condition_variable came_free_;
  size_t busy_ = 0;      // executors running checks, and those being started for one
  size_t starting_ = 0;  // executors being started outside the lock
  std::vector<Entry> entries_;
  uint64_t use_clock_ = 0;
  unsigned serial_ = 0;
};

// One busy executor of a pool, held by a slot for one check. The executor
// goes back to its pool when the lease ends, idle for the next check, or
// stopped when the lease was retired (it went away, got stuck or answered
// out of turn). Move-only.
class ExecutorLease {
 public:
  ExecutorLease() = default;
  ~ExecutorLease() { end(); }
  ExecutorLease(ExecutorLease&& other) noexcept { *this = std::move(other); }
  ExecutorLease& operator=(ExecutorLease&& other) noexcept;
  ExecutorLease(const ExecutorLease&) = delete;
  ExecutorLease& operator=(const ExecutorLease&) = delete;

  explicit operator bool() const { return executor_ != nullptr; }
  LocalExecutor* operator->() const { return executor_; }
  LocalExecutor& operator*() const { return *executor_; }
  LocalExecutor* get() const { return executor_; }

  // The executor is not fit for another check: it is stopped when the lease
  // ends.
  void retire() { healthy_ = false; }
  // Gives the executor back now.
  void end();

 private:
  friend class ExecutorPool;
  ExecutorLease(ExecutorPool* pool, LocalExecutor* executor) : pool_(pool), executor_(executor) {}

  ExecutorPool* pool_ = nullptr;
  LocalExecutor* executor_ = nullptr;
  bool healthy_ = true;
};
