// SPDX-License-Identifier: Apache-2.0
#include "worker/executor_pool.h"

#include <unistd.h>

#include <chrono>

#include "worker/private_directory.h"
#include "worker/worker_metrics.h"

namespace {

constexpr std::chrono::milliseconds kStartLimit{10000};
constexpr std::chrono::milliseconds kStopLimit{2000};

}  // namespace

ExecutorPool::ExecutorPool(Settings settings) : settings_(std::move(settings)) {}

ExecutorPool::~ExecutorPool() { stop_all(); }

LocalExecutor* ExecutorPool::acquire(int timeout, std::string* error) {
  std::unique_lock<std::mutex> guard(lock_);
  came_free_.wait(guard, [this] { return busy_ < settings_.max_busy; });
  for (auto& entry : entries_) {
    if (!entry.busy && entry.executor->timeout() == timeout) {
      entry.busy = true;
      entry.last_used = ++use_clock_;
      ++busy_;
      worker_metrics().executor_leased();
      return entry.executor.get();
    }
  }
  if (entries_.size() >= settings_.capacity && !make_room()) {
    *error = "every executor is busy";
    return nullptr;
  }
  std::string dir;
  if (!prepare_executor_directory(settings_.result_dir, "e" + std::to_string(++serial_), &dir,
                                  error)) {
    return nullptr;
  }
  auto executor = LocalExecutor::start(settings_.program, dir, timeout, kStartLimit, error);
  if (!executor) {
    rmdir(dir.c_str());
    return nullptr;
  }
  entries_.push_back(Entry{std::move(executor), true, ++use_clock_});
  ++busy_;
  worker_metrics().executor_started();
  worker_metrics().executor_leased();
  return entries_.back().executor.get();
}

void ExecutorPool::release(LocalExecutor* executor, bool healthy) {
  std::unique_ptr<LocalExecutor> doomed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t index = 0; index < entries_.size(); ++index) {
      if (entries_[index].executor.get() != executor || !entries_[index].busy) continue;
      entries_[index].busy = false;
      --busy_;
      worker_metrics().executor_returned();
      if (!healthy) {
        worker_metrics().executor_replaced();
        worker_metrics().executor_stopped();
        doomed = std::move(entries_[index].executor);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
      }
      break;
    }
  }
  came_free_.notify_one();
  // A stuck executor may take seconds to end: the other slots go on meanwhile.
  if (doomed) {
    const std::string dir = doomed->result_dir();
    doomed->stop(kStopLimit);
    doomed.reset();
    rmdir(dir.c_str());
  }
}

bool ExecutorPool::make_room() {
  size_t oldest = entries_.size();
  for (size_t index = 0; index < entries_.size(); ++index) {
    if (entries_[index].busy) continue;
    if (oldest == entries_.size() || entries_[index].last_used < entries_[oldest].last_used) {
      oldest = index;
    }
  }
  if (oldest == entries_.size()) return false;
  discard(oldest);
  return true;
}

// The directory goes with its executor when it is empty; a result kept for a
// later submission keeps it.
void ExecutorPool::discard(size_t index) {
  const std::string dir = entries_[index].executor->result_dir();
  entries_[index].executor->stop(kStopLimit);
  worker_metrics().executor_stopped();
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
  rmdir(dir.c_str());
}

void ExecutorPool::stop_all() {
  std::lock_guard<std::mutex> guard(lock_);
  while (!entries_.empty()) discard(entries_.size() - 1);
}

size_t ExecutorPool::size() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}
