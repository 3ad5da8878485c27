// SPDX-License-Identifier: Apache-2.0
#include "worker/executor_pool.h"

#include <unistd.h>

#include <chrono>
#include <algorithm>

#include "worker/private_directory.h"
#include "worker/worker_metrics.h"

namespace {

constexpr std::chrono::milliseconds kStartLimit{10000};
constexpr std::chrono::milliseconds kStopLimit{2000};

// The directory goes with its executor when it is empty; a result kept for a
// later submission keeps it.
void stop_executor(std::unique_ptr<LocalExecutor> executor) {
  if (!executor) return;
  const std::string dir = executor->result_dir();
  executor->stop(kStopLimit);
  worker_metrics().executor_stopped();
  executor.reset();
  rmdir(dir.c_str());
}

}  // namespace

ExecutorPool::ExecutorPool(Settings settings) : settings_(std::move(settings)) {}

ExecutorPool::~ExecutorPool() { stop_all(); }

int ExecutorPool::executor_timeout(int timeout) {
  if (timeout <= 0 || timeout >= kLongestTimeout) return timeout;
  int rounded = 1;
  while (rounded < timeout) rounded *= 2;
  return std::min(rounded, kLongestTimeout);
}

// Reserve under the lock, start or stop outside it, publish under it.
ExecutorLease ExecutorPool::acquire(int timeout, std::string* error) {
  const int wanted = executor_timeout(timeout);
  std::unique_ptr<LocalExecutor> replaced;
  unsigned serial = 0;
  {
    std::unique_lock<std::mutex> guard(lock_);
    came_free_.wait(guard, [this] { return busy_ < settings_.max_busy; });
    for (auto& entry : entries_) {
      if (!entry.busy && entry.executor->timeout() == wanted) {
        entry.busy = true;
        entry.last_used = ++use_clock_;
        ++busy_;
        worker_metrics().executor_leased();
        return ExecutorLease(this, entry.executor.get());
      }
    }
    if (entries_.size() + starting_ >= settings_.capacity) {
      replaced = take_oldest_idle();
      if (!replaced) {
        *error = "every executor is busy";
        return ExecutorLease();
      }
    }
    ++busy_;
    ++starting_;
    serial = ++serial_;
  }
  stop_executor(std::move(replaced));
  auto executor = start_executor(wanted, serial, error);
  LocalExecutor* raw = executor.get();
  {
    std::lock_guard<std::mutex> guard(lock_);
    --starting_;
    if (executor) {
      entries_.push_back(Entry{std::move(executor), true, ++use_clock_});
    } else {
      --busy_;
    }
  }
  if (raw == nullptr) {
    came_free_.notify_one();
    return ExecutorLease();
  }
  worker_metrics().executor_started();
  worker_metrics().executor_leased();
  return ExecutorLease(this, raw);
}

std::unique_ptr<LocalExecutor> ExecutorPool::start_executor(int timeout, unsigned serial,
                                                            std::string* error) {
  std::string dir;
  if (!prepare_executor_directory(settings_.result_dir, executor_directory_name(serial), &dir,
                                  error)) {
    return nullptr;
  }
  auto executor = LocalExecutor::start(settings_.program, dir, timeout, kStartLimit, error);
  if (!executor) rmdir(dir.c_str());
  return executor;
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
        doomed = std::move(entries_[index].executor);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
      }
      break;
    }
  }
  came_free_.notify_one();
  // A stuck executor may take seconds to end: the other slots go on meanwhile.
  stop_executor(std::move(doomed));
}

std::unique_ptr<LocalExecutor> ExecutorPool::take_oldest_idle() {
  size_t oldest = entries_.size();
  for (size_t index = 0; index < entries_.size(); ++index) {
    if (entries_[index].busy) continue;
    if (oldest == entries_.size() || entries_[index].last_used < entries_[oldest].last_used) {
      oldest = index;
    }
  }
  if (oldest == entries_.size()) return nullptr;
  auto executor = std::move(entries_[oldest].executor);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(oldest));
  return executor;
}

void ExecutorPool::stop_all() {
  std::vector<Entry> stopping;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping.swap(entries_);
  }
  while (!stopping.empty()) {
    stop_executor(std::move(stopping.back().executor));
    stopping.pop_back();
  }
}

size_t ExecutorPool::size() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

ExecutorLease& ExecutorLease::operator=(ExecutorLease&& other) noexcept {
  if (this != &other) {
    end();
    pool_ = other.pool_;
    executor_ = other.executor_;
    healthy_ = other.healthy_;
    other.pool_ = nullptr;
    other.executor_ = nullptr;
    other.healthy_ = true;
  }
  return *this;
}

void ExecutorLease::end() {
  if (executor_ != nullptr) pool_->release(executor_, healthy_);
  pool_ = nullptr;
  executor_ = nullptr;
  healthy_ = true;
}
