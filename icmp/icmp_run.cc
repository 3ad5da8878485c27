// SPDX-License-Identifier: Apache-2.0
#include "icmp/icmp_run.h"

#include "common/monotonic_clock.h"
#include "icmp/kept_sockets.h"
#include "icmp/run_marks.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

IcmpRun icmp_run;

namespace {

// The routine the trampoline hands a run signal to; set before any run
// handler is installed.
void (*volatile run_signal_handler)(int) = nullptr;

// Installed for the four run signals. A signal that slips in while no run is
// armed (before the entry arms it, or after the landing disarmed it) must not
// jump to a stale return point, so it is dropped here.
void run_signal_trampoline(int signal_number) {
  if (icmp_run.return_point_armed && run_signal_handler != nullptr) {
    run_signal_handler(signal_number);
  }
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
  // A body that returned left the run signals open; shut them before touching
  // the dispositions so none can start a report while the run is taken down.
  block_run_signals();
  if (icmp_run.handlers_installed) {
    for (int i = 0; i < RUN_SIGNAL_COUNT; ++i) {
      sigaction(RUN_SIGNALS[i], &icmp_run.saved_actions[i], nullptr);
    }
    icmp_run.handlers_installed = 0;
  }
  alarm(0);
  // Only now the executor's mask: a run signal that arrived during the report
  // is delivered under the executor's dispositions, never to the report.
  sigprocmask(SIG_SETMASK, &icmp_run.saved_mask, nullptr);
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
  // the middle of it (the end of the run restores the mask).
  if (fatal) block_run_signals();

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

sigset_t run_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : RUN_SIGNALS) sigaddset(&set, signal_number);
  return set;
}

void block_run_signals() {
  const sigset_t set = run_signal_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void install_run_signal_handlers(void (*handler)(int)) {
  run_signal_handler = handler;
  // Save every earlier disposition and mark them saved before the first run
  // handler goes in: a signal that comes between two installs ends the run,
  // and the end must then put all four back.
  for (int i = 0; i < RUN_SIGNAL_COUNT; ++i) {
    sigaction(RUN_SIGNALS[i], nullptr, &icmp_run.saved_actions[i]);
  }
  icmp_run.handlers_installed = 1;

  struct sigaction action {};
  action.sa_handler = run_signal_trampoline;
  action.sa_flags = SA_RESTART;
  // While the report runs as the handler of one signal the other three wait,
  // so a run gets exactly one report; they reach the executor's own
  // dispositions once the run has ended.
  action.sa_mask = run_signal_set();
  for (int signal_number : RUN_SIGNALS) sigaction(signal_number, &action, nullptr);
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
  // sigsetjmp(..., 0) does not save the mask in the jump buffer: siglongjmp
  // would otherwise restore it at the jump, before the landing had put the
  // earlier dispositions back, and a run signal pending from the report would
  // reach the run's handler once more. finish_run restores dispositions first
  // and the mask saved above second. No object with a non-trivial destructor
  // lives in this frame or in any frame a jump may cross.
  if (sigsetjmp(icmp_run.return_point, 0) == 0) {
    icmp_run.return_point_armed = 1;
    body(context);
    // A body that returns ends the run too.
  }
  finish_run();
  return icmp_run.return_code;
}
