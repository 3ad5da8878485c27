// SPDX-License-Identifier: Apache-2.0
#include "runner/inherited_state.h"

#include <signal.h>

#include "common/capabilities.h"
#include "runner/signal_dispatcher.h"

void reset_inherited_state() {
  signal(SIGCHLD, SIG_DFL);
  signal(SIGXFSZ, SIG_IGN);
  sigset_t relied_on = executor_signal_set();
  sigaddset(&relied_on, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &relied_on, nullptr);
  // Not looked at: a kernel without ambient capabilities has none to drop.
  drop_inheritable_capabilities();
}
