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

// The worker's local executors, shared by its job slots. An executor's
// time-outs are fixed when it starts, so the pool keeps executors per
// time-out value and starts one on demand for a value it has no idle
// executor for. At most `max_busy` executors run checks at once (a slot
// waits for one to come free), and at most `capacity` exist: a new one
// replaces the idle executor used least recently. The capacity must exceed
// `max_busy`, so that there is always an idle executor to replace.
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

  // An idle executor with time-out `timeout`, now busy for the caller; null
  // with `error` set when a new one cannot be started. Waits while
  // `max_busy` executors are busy: they come free within their checks'
  // time-outs.
  LocalExecutor* acquire(int timeout, std::string* error);

  // Gives a busy executor back. One that is not `healthy` (it went away,
  // stuck, or left files it should not have) is stopped and replaced on
  // demand later.
  void release(LocalExecutor* executor, bool healthy);

  // Stops every executor (they are idle when the worker stops).
  void stop_all();

  size_t size();

 private:
  struct Entry {
    std::unique_ptr<LocalExecutor> executor;
    bool busy = false;
    uint64_t last_used = 0;
  };

  bool make_room();
  void discard(size_t index);

  Settings settings_;
  std::mutex lock_;
  std::condition_variable came_free_;
  size_t busy_ = 0;
  std::vector<Entry> entries_;
  uint64_t use_clock_ = 0;
  unsigned serial_ = 0;
};
