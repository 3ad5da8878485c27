// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <signal.h>

// The signals the executor handles itself from start-up on: SIGALRM, the
// plugin time-out; SIGINT, SIGQUIT and SIGTERM, passed on to a running plugin
// before the executor ends.
inline constexpr int EXECUTOR_SIGNALS[] = {SIGALRM, SIGINT, SIGQUIT, SIGTERM};

// EXECUTOR_SIGNALS as a signal set.
sigset_t executor_signal_set();
