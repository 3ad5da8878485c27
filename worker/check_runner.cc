// SPDX-License-Identifier: Apache-2.0
#include "worker/check_runner.h"

#include <utility>

CheckRunner::CheckRunner(ExecutorPool& pool, std::string source, size_t threads)
    : pool_(pool), source_(std::move(source)) {
  for (size_t index = 0; index < threads; ++index) threads_.emplace_back([this] { serve(); });
}

CheckRunner::~CheckRunner() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  waiting_.notify_all();
  for (auto& thread : threads_) thread.join();
}

CheckExecution CheckRunner::run(const CheckJob& job) {
  Request request;
  request.job = &job;
  std::unique_lock<std::mutex> guard(lock_);
  requests_.push_back(&request);
  waiting_.notify_one();
  request.came_back.wait(guard, [&] { return request.done; });
  return std::move(request.execution);
}

void CheckRunner::serve() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    waiting_.wait(guard, [this] { return stopping_ || !requests_.empty(); });
    if (requests_.empty()) return;  // stopping, and nothing left to run
    Request* request = requests_.front();
    requests_.pop_front();
    guard.unlock();
    CheckExecution execution = execute_check_job(*request->job, pool_, source_);
    guard.lock();
    request->execution = std::move(execution);
    request->done = true;
    // The slot wakes once the lock is let go, at the next wait.
    request->came_back.notify_one();
  }
}
