// SPDX-License-Identifier: Apache-2.0
#pragma once

// Puts right what the executor may have inherited from whoever started it and
// what would break waiting, time-outs or delivery: SIGCHLD back to its
// default (ignored, the kernel would reap every plugin before its wait),
// SIGALRM, SIGINT, SIGQUIT, SIGTERM, SIGHUP and SIGCHLD unblocked (blocked,
// no time-out or stop request would ever arrive), SIGXFSZ ignored (so a
// file-size limit makes a result write fail instead of killing the executor),
// and no ambient or inheritable capabilities (so no plugin can take one over).
// Called once at start-up, after the executor's handlers are installed, so a
// stop request that was pending while blocked is handled as any other.
void reset_inherited_state();
