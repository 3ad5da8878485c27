// SPDX-License-Identifier: Apache-2.0
#include "support/process_probe.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The number of the system call `pid` is blocked in; -1 while it runs (or
// when it is gone or cannot be read).
long blocking_system_call(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  if (!(file >> first) || first.empty() || first[0] < '0' || first[0] > '9') return -1;
  return std::strtol(first.c_str(), nullptr, 10);
}

}  // namespace

bool wait_until_in_system_call(pid_t pid, long number, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (blocking_system_call(pid) != number) {
    if (std::chrono::steady_clock::now() >= deadline || kill(pid, 0) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
