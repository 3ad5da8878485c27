// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

// The process's id, asked of the kernel once per process: it never changes
// for a process, and a forked child asks afresh.
pid_t own_pid();
