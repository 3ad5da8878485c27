// SPDX-License-Identifier: Apache-2.0
#include "runner/inherited_state.h"

#include <signal.h>

#include <initializer_list>

#include "common/capabilities.h"

void reset_inherited_state() {
  signal(SIGCHLD, SIG_DFL);
  signal(SIGXFSZ, SIG_IGN);
  sigset_t relied_on;
  sigemptyset(&relied_on);
  for (const int signal_number : {SIGALRM, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) {
    sigaddset(&relied_on, signal_number);
  }
  sigprocmask(SIG_UNBLOCK, &relied_on, nullptr);
  // Not looked at: a kernel without ambient capabilities has none to drop.
  drop_inheritable_capabilities();
}
