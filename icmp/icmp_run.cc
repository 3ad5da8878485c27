// SPDX-License-Identifier: Apache-2.0
#include "icmp/icmp_run.h"

#include "common/monotonic_clock.h"
#include "icmp/kept_sockets.h"
#include "icmp/run_marks.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

IcmpRun icmp_run;

namespace {

// Signal windows of a run. The executor's dispatcher (installed once, see
// runner/signal_dispatcher.h) offers every signal to take_run_signal before
// it acts as the executor; a run changes no disposition and arms and disarms
// only its own timer.
// - Set-up (options, name lookups, sockets, the target table): the run takes
//   no signal. SIGINT, SIGQUIT and SIGTERM end the executor as at any time;
//   SIGALRM finds no plugin and does nothing; SIGHUP does what the executor
//   inherited. A name lookup's child is forked here: it gets the dispatcher
//   but no timer (timers are not inherited) and resets every disposition and
//   its mask first; a signal before that finds no plugin in it, so the child
//   at most ends, as its parent would.
// - Probing (take_run_signals until release_run_signals): a run signal runs
//   the report inside the dispatcher, which jumps to the return point. Every
//   frame it may leave holds only trivially destructible objects (the
//   dispatcher's, take_run_signal's and the run's), and the interrupted code
//   is never inside the allocator or stdio (the rule on append_output).
//   SIGQUIT keeps ending the executor.
// - The report and a fatal message release the run signals before they
//   format: from then on a signal acts as the executor's (it never starts a
//   second report). A report that runs inside the dispatcher has every
//   executor signal held by the kernel until the end of the run puts the
//   entry's mask back; they then act as the executor's.
// - The end: released once more (a body that returned), the timer cancelled,
//   the entry's mask back only when the dispatcher changed it.
// - The plugin path shares the process but never runs during a run (one
//   request at a time): between runs the run takes nothing, and the
//   dispatcher is exactly the executor's plugin handlers.

// The run's handler; set before taking_signals, read only while it is set.
void (*volatile run_signal_handler)(int) = nullptr;

bool is_run_signal(int signal_number) {
  for (const int each : RUN_SIGNALS) {
    if (each == signal_number) return true;
  }
  return false;
}

// Sockets handed to the run are closed. Kept ones stay, unless the run saw
// one fail, bound them to its source address, or the descriptor limit leaves
// no room to keep them.
void release_sockets() {
  if (icmp_run.kept_sockets) {
    const bool keep = !icmp_run.source_bound && may_keep_sockets();
    if (!keep || icmp_run.sock_failed) drop_kept_socket(AF_INET);
    if (!keep || icmp_run.sock6_failed) drop_kept_socket(AF_INET6);
  } else {
    if (icmp_run.sock >= 0) close(icmp_run.sock);
    if (icmp_run.sock6 >= 0) close(icmp_run.sock6);
  }
  icmp_run.sock = -1;
  icmp_run.sock6 = -1;
}

// The end-of-run steps, on arrival at the return point.
void finish_run() {
  // A body that returned left the run signals with the run; from here none
  // can start a report while the run is taken down.
  release_run_signals();
  if (icmp_run.timer_armed) alarm(0);
  icmp_run.timer_armed = false;
  // Only now the entry's mask: a run signal that arrived during a report run
  // by the dispatcher is delivered as the executor's, never to the report.
  if (icmp_run.mask_changed) sigprocmask(SIG_SETMASK, &icmp_run.saved_mask, nullptr);
  icmp_run.mask_changed = 0;
  release_sockets();
  release_targets();
  std::free(icmp_run.target_table);
  icmp_run.target_table = nullptr;
  std::free(icmp_run.host_texts);
  icmp_run.host_texts = nullptr;
  icmp_run.host_text_count = 0;
  icmp_run.return_point_armed = 0;
}

}  // namespace

void reset_run_defaults() {
  // The whole record in one assignment: no field keeps what an earlier run
  // left.
  icmp_run = IcmpRun{};
}

int run_socket(int family) {
  int& sock = family == AF_INET6 ? icmp_run.sock6 : icmp_run.sock;
  if (sock < 0 && icmp_run.kept_sockets) sock = take_kept_socket(family, icmp_run.icmp_id, run_nonce());
  return sock;
}

void note_socket_error(int family, int error) {
  switch (error) {
    // What the network, the firewall or a full queue make a send or receive
    // say: the socket itself is sound.
    case EAGAIN:
    case EINTR:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EACCES:
    case EPERM:
    case EMSGSIZE:
    case ENOBUFS:
    case ENOMEM:
    case EADDRNOTAVAIL:
    case EINVAL:
    case ECONNREFUSED:
      return;
    default:
      (family == AF_INET6 ? icmp_run.sock6_failed : icmp_run.sock_failed) = true;
  }
}

void append_output(int fatal, const char* format, ...) {
  // A fatal message ends the run; a run signal must not start the report in
  // the middle of it.
  if (fatal) release_run_signals();

  // Room for the text and its NUL, one byte short of the buffer's end, so the
  // whole text never exceeds output_capacity - 2 characters.
  const ptrdiff_t room = icmp_run.output_start + icmp_run.output_capacity - icmp_run.output_cursor - 1;
  if (room > 0) {
    va_list args;
    va_start(args, format);
    const int wanted = std::vsnprintf(icmp_run.output_cursor, static_cast<size_t>(room), format, args);
    va_end(args);
    ptrdiff_t stored = wanted < 0 ? 0 : wanted;
    if (stored > room - 1) stored = room - 1;
    icmp_run.output_cursor += stored;
    *icmp_run.output_cursor = '\0';
  }

  if (fatal) {
    icmp_run.return_code = 3;
    end_run();
  }
}

void end_run() {
  // Jumping to a return point that no run armed would resume a dead frame.
  if (!icmp_run.return_point_armed) std::abort();
  siglongjmp(icmp_run.return_point, 1);
}

void take_run_signals(void (*handler)(int)) {
  run_signal_handler = handler;
  icmp_run.taking_signals = 1;
}

void arm_run_timer(uint64_t left_us) {
  // A zero value would disarm the timer.
  if (left_us == 0) left_us = 1;
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(left_us / 1000000u);
  timer.it_value.tv_usec = static_cast<suseconds_t>(left_us % 1000000u);
  // Marked first: a time-out that strikes at once still finds it cancelled
  // by the end.
  icmp_run.timer_armed = true;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

void release_run_signals() { icmp_run.taking_signals = 0; }

void take_run_signal(int signal_number) {
  if (!icmp_run.taking_signals || !icmp_run.return_point_armed || !is_run_signal(signal_number))
    return;
  // The dispatcher runs with every executor signal held: the end of the run
  // must put the entry's mask back.
  icmp_run.mask_changed = 1;
  run_signal_handler(signal_number);
}

int run_icmp(char* output, uint32_t capacity, int sock, RunBody body, void* context, int sock6) {
  reset_run_defaults();
  icmp_run.output_start = output;
  icmp_run.output_cursor = output;
  icmp_run.output_capacity = capacity;
  // The cursor always sits on the text's NUL: a run that ends without a word
  // leaves empty output, never the previous request's bytes.
  if (capacity > 0) *output = '\0';
  icmp_run.kept_sockets = sock == USE_KEPT_SOCKETS;
  icmp_run.sock = icmp_run.kept_sockets ? -1 : sock;
  icmp_run.sock6 = icmp_run.kept_sockets ? -1 : sock6;
  // The whole run, name lookups included, keeps within its time-out from here.
  icmp_run.entry_time = monotonic_us();
  sigprocmask(SIG_BLOCK, nullptr, &icmp_run.saved_mask);

  // Every end of a run lands here, also from inside a signal handler.
  // sigsetjmp(..., 0) does not save the mask in the jump buffer, so a jump
  // costs no system call; finish_run gives the signals back to the executor
  // first and puts the mask saved above back second, and only when the
  // dispatcher changed it. No object with a non-trivial destructor lives in
  // this frame or in any frame a jump may cross.
  if (sigsetjmp(icmp_run.return_point, 0) == 0) {
    icmp_run.return_point_armed = 1;
    body(context);
    // A body that returns ends the run too.
  }
  finish_run();
  return icmp_run.return_code;
}
