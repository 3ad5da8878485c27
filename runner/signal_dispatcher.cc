// SPDX-License-Identifier: Apache-2.0
#include "runner/signal_dispatcher.h"

#include <cerrno>

#include "icmp/icmp_run.h"

namespace {

// Written by the main flow only while the dispatcher is not installed or
// before a request runs; read by the handler.
SignalAction actions[EXECUTOR_SIGNAL_COUNT];
struct sigaction before[EXECUTOR_SIGNAL_COUNT];
bool installed = false;

int index_of(int signal_number) {
  for (size_t i = 0; i < EXECUTOR_SIGNAL_COUNT; ++i) {
    if (EXECUTOR_SIGNALS[i] == signal_number) return static_cast<int>(i);
  }
  return -1;
}

// Async-signal-safe: sigaction, raise and sigprocmask only.
void act_as_before(int signal_number, const struct sigaction& earlier) {
  if (earlier.sa_handler == SIG_IGN) return;
  if (earlier.sa_flags & SA_SIGINFO) {
    earlier.sa_sigaction(signal_number, nullptr, nullptr);
    return;
  }
  if (earlier.sa_handler != SIG_DFL) {
    earlier.sa_handler(signal_number);
    return;
  }
  // The default ends the process: put it back and let the signal, held while
  // this handler runs, in once more.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

// The frame holds plain values only: the run's report may jump out of it.
void dispatch_signal(int signal_number) {
  const int saved_errno = errno;
  take_run_signal(signal_number);  // does not return when a run takes it
  const int index = index_of(signal_number);
  if (index >= 0) {
    if (actions[index] != nullptr) {
      actions[index](signal_number);
    } else {
      act_as_before(signal_number, before[index]);
    }
  }
  errno = saved_errno;
}

}  // namespace

sigset_t executor_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : EXECUTOR_SIGNALS) sigaddset(&set, signal_number);
  return set;
}

void install_signal_dispatcher(const SignalAction (&new_actions)[EXECUTOR_SIGNAL_COUNT]) {
  // The actions change with every executor signal held, so the handler never
  // sees half of them.
  const sigset_t held = executor_signal_set();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &held, &previous);
  for (size_t i = 0; i < EXECUTOR_SIGNAL_COUNT; ++i) actions[i] = new_actions[i];
  if (!installed) {
    struct sigaction action {};
    action.sa_handler = dispatch_signal;
    action.sa_flags = SA_RESTART;
    action.sa_mask = held;
    for (size_t i = 0; i < EXECUTOR_SIGNAL_COUNT; ++i) {
      sigaction(EXECUTOR_SIGNALS[i], &action, &before[i]);
    }
    installed = true;
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void install_signal_dispatcher() {
  const SignalAction as_before[EXECUTOR_SIGNAL_COUNT] = {};
  install_signal_dispatcher(as_before);
}

bool ignored_before_dispatcher(int signal_number) {
  const int index = index_of(signal_number);
  if (installed && index >= 0) return before[index].sa_handler == SIG_IGN;
  struct sigaction now {};
  return sigaction(signal_number, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}
