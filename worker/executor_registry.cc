// SPDX-License-Identifier: Apache-2.0
#include "worker/executor_registry.h"

#include <algorithm>
#include <map>

namespace {

std::mutex registry_lock;
std::map<pid_t, int> executors;  // pid, time-out

}  // namespace

std::unique_lock<std::mutex> lock_executor_registry() {
  return std::unique_lock<std::mutex>(registry_lock);
}

void register_executor(pid_t pid, int timeout) { executors[pid] = timeout; }

bool is_registered_executor(pid_t pid) { return executors.count(pid) != 0; }

int longest_registered_timeout() {
  int longest = 0;
  for (const auto& [pid, timeout] : executors) longest = std::max(longest, timeout);
  return longest;
}

void unregister_executor(pid_t pid) {
  const auto guard = lock_executor_registry();
  executors.erase(pid);
}
