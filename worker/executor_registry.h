// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <mutex>

// The executors this process started and has not reaped yet, with their
// time-outs. The worker adopts orphaned plugins (it is a child subreaper);
// the reaper of those orphans leaves every registered executor to the
// waitpid of its owner. Starting an executor and registering it happen under
// the lock, so the reaper never sees an executor it does not know.
std::unique_lock<std::mutex> lock_executor_registry();

// With the lock held.
void register_executor(pid_t pid, int timeout);
bool is_registered_executor(pid_t pid);
// The longest time-out of the registered executors; 0 when there are none.
int longest_registered_timeout();

// Takes the lock itself.
void unregister_executor(pid_t pid);
