// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <signal.h>

#include <cstddef>
#include <iterator>

// The signals the executor handles itself, for its whole life, through one
// handler installed once: SIGALRM, the plugin time-out; SIGINT, SIGQUIT and
// SIGTERM, passed on to a running plugin before the executor ends; SIGHUP,
// which keeps what the executor inherited for it. While a built-in run probes,
// SIGINT, SIGHUP, SIGTERM and SIGALRM are the run's instead (take_run_signal,
// icmp/icmp_run.h); a run arms and disarms only its timer.
inline constexpr int EXECUTOR_SIGNALS[] = {SIGALRM, SIGINT, SIGQUIT, SIGTERM, SIGHUP};
inline constexpr size_t EXECUTOR_SIGNAL_COUNT = std::size(EXECUTOR_SIGNALS);

// EXECUTOR_SIGNALS as a signal set.
sigset_t executor_signal_set();

// What an executor signal does when no built-in run takes it.
using SignalAction = void (*)(int signal_number);

// Installs the one handler of every executor signal, with restart semantics
// and every executor signal held while it runs (so a report started by one
// is never interrupted by another). It offers each signal to the built-in run
// first; one the run does not take goes to actions[i] for
// EXECUTOR_SIGNALS[i]. A null action keeps what the process did with the
// signal before: nothing when it was ignored, its default (which ends the
// process, for each of these signals), or the plain handler installed then.
// Once per process, before the first request; a later call replaces only the
// actions.
void install_signal_dispatcher(const SignalAction (&actions)[EXECUTOR_SIGNAL_COUNT]);

// Every action null: what a process that runs the built-in check but is no
// executor installs (a test, a benchmark, a fuzzer).
void install_signal_dispatcher();

// True when the process ignored `signal_number` before the dispatcher took
// it (or, with no dispatcher installed, ignores it now).
bool ignored_before_dispatcher(int signal_number);
