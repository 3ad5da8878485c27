// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>

// Waits until process `pid` is blocked in the system call `number` (as
// /proc/PID/syscall shows it; needs the right to trace the process, as root
// has). An executor's built-in run waits in ppoll only while it probes, so
// SYS_ppoll tells that its run has begun to probe and takes its signals.
// False when `limit` passes first or the process is gone.
bool wait_until_in_system_call(pid_t pid, long number, std::chrono::milliseconds limit);
