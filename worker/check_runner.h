// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "worker/check_execution.h"
#include "worker/check_job.h"
#include "worker/executor_pool.h"

// The threads that run checks on the executors, one per check that may run
// at once, fed by the job slots. A slot that holds a job hands its check
// over and waits for the outcome; the thread whose executor gave its prompt
// takes the next check waiting at once and writes its request. So the
// executor's next check starts when the thread that saw the prompt goes on,
// not when a waiting slot has been woken and scheduled (about 1 ms on a
// machine whose CPUs the checks fill, against checks of 12 ms there).
class CheckRunner {
 public:
  // Starts `threads` threads running checks on executors of `pool` with
  // `source` as the worker's name.
  CheckRunner(ExecutorPool& pool, std::string source, size_t threads);
  // Stops the threads; every check handed over must have come back.
  ~CheckRunner();
  CheckRunner(const CheckRunner&) = delete;
  CheckRunner& operator=(const CheckRunner&) = delete;

  // Runs `job` as execute_check_job does, on one of the runner's threads;
  // returns when it is done.
  CheckExecution run(const CheckJob& job);

 private:
  // One check handed over: lives on the stack of the slot that waits for it.
  struct Request {
    const CheckJob* job = nullptr;
    CheckExecution execution;
    bool done = false;
    std::condition_variable came_back;
  };

  void serve();

  ExecutorPool& pool_;
  const std::string source_;
  std::mutex lock_;
  std::condition_variable waiting_;  // a check was handed over, or the stop
  std::deque<Request*> requests_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
