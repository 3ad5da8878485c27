// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "runner/signal_dispatcher.h"

// libFuzzer sets its own SIGALRM (its per-input time-out), SIGINT and
// SIGTERM handlers after LLVMFuzzerInitialize, and only where the process
// has none yet. The executor's dispatcher therefore comes in with the first
// input: it then passes on to libFuzzer every signal a run does not take.
// Installed before libFuzzer, it would keep libFuzzer out, and the first
// time-out alarm would end the fuzzer by the signal's default action.
inline void install_signal_dispatcher_after_libfuzzer() {
  static bool installed = false;
  if (installed) return;
  install_signal_dispatcher();
  installed = true;
}
