// SPDX-License-Identifier: Apache-2.0
#include "common/own_pid.h"

#include <pthread.h>
#include <unistd.h>

namespace {

pid_t known_pid = 0;  // 0 until asked

void forget_in_child() { known_pid = 0; }

}  // namespace

pid_t own_pid() {
  if (known_pid == 0) {
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_in_child) == 0;
    (void)registered;
    known_pid = getpid();
  }
  return known_pid;
}
