// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <netinet/in.h>
#include <setjmp.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "icmp/probe_target.h"
#include "icmp/threshold.h"

inline constexpr size_t RECEIVE_BUFFER_SIZE = 4096;
// The signals that end a run with its report while probing.
inline constexpr int RUN_SIGNALS[] = {SIGINT, SIGHUP, SIGTERM, SIGALRM};

// The run state of the built-in check: one record for the process, shared by
// every piece of the check. The initializers below are the one place of every
// field's per-run default (the settings' are the option defaults);
// reset_run_defaults puts the whole record back to them at the start of every
// run, whatever body the run has, so nothing carries over between runs.
//
// A run ends by a non-local jump back to `return_point` from any depth, also
// from inside a signal handler, so every frame between the entry and any code
// that may end the run must hold only trivially destructible objects. That is
// why this and every record reachable from it is plain data.
struct IcmpRun {
  // Settings (options).
  Threshold warn{40, 200000};
  Threshold crit{80, 500000};
  uint16_t packets = 5;
  uint32_t packet_interval = 80000;  // microseconds
  uint32_t target_interval{};  // microseconds
  float packet_backoff = 1.5f;
  float target_backoff = 1.5f;
  uint32_t timeout = 10;      // seconds
  uint16_t packet_size = 64;  // bytes, ICMP header included
  uint16_t packet_size6 = 64;  // the same for IPv6 requests, which may be larger
  uint8_t ttl{};            // also the hop limit of IPv6 requests
  // The family host names resolve to: AF_INET (also after -4) or AF_INET6
  // (-6); 0 when neither option was given. Literals of the other family
  // are refused under either option.
  int name_family{};
  int32_t min_hosts_alive = -1;  // -1: not set
  // Set once -s has bound the run's sockets. Linux lets a raw socket be bound
  // again, but a run has one source address: a second -s is refused as a
  // failed bind, as on platforms that refuse the call.
  bool source_bound{};

  // Run-wide values.
  uint16_t icmp_id{};
  int sock = -1;            // -1 when opening the raw socket failed
  int sock6 = -1;           // the raw ICMPv6 socket; -1 when it could not be opened
  // The run uses the executor's kept sockets (kept_sockets.h), taken when it
  // first needs a family, instead of sockets handed to it.
  bool kept_sockets{};
  // Set when the family's socket failed in a way no run expects: the kept
  // socket is closed at the end of the run and opened afresh by the next.
  bool sock_failed{};
  bool sock6_failed{};
  uint64_t run_start{};  // monotonic microseconds when probing began
  uint64_t deadline{};   // microseconds after run_start
  uint64_t entry_time{};  // monotonic microseconds when the run was entered
  // Monotonic microseconds when the datagram in receive_buffer arrived, from
  // the kernel's stamp; 0 when it had none.
  uint64_t receive_time{};
  uint32_t nonce{};          // the process's, in every request's payload, checked in the answers
  uint16_t sequence_base{};  // first sequence number of the run's first block
  uint16_t target_count{};
  uint16_t targets_down{};
  uint32_t requests_sent{};
  uint32_t replies_received{};
  uint32_t icmp_errors_received{};
  int overall_state{};
  int return_code = 3;
  ProbeTarget* target_head{};
  ProbeTarget* target_tail{};
  ProbeTarget** target_table{};  // null until the schedule builds it
  // The host arguments in command-line order, noted while the options are
  // read and looked up after them, when -t is known; null outside that.
  const char** host_texts{};
  int host_text_count{};

  // Output: the caller's buffer; output_cursor always sits on the NUL.
  char* output_start{};
  char* output_cursor{};
  uint32_t output_capacity{};

  // Return point. Armed for the whole run; the dispatcher's offer of a
  // signal (take_run_signal) checks it, so a stray signal outside a run
  // never jumps.
  sigjmp_buf return_point{};
  volatile sig_atomic_t return_point_armed{};
  // Set while the run takes its signals (take_run_signals to
  // release_run_signals).
  volatile sig_atomic_t taking_signals{};
  // Set when a run signal reached the run inside the dispatcher: the kernel
  // holds the executor's signals until the end of the run puts saved_mask
  // back.
  volatile sig_atomic_t mask_changed{};
  bool timer_armed{};     // the run's time-out is armed; the end cancels it
  sigset_t saved_mask{};  // the executor's mask at the entry

  uint8_t receive_buffer[RECEIVE_BUFFER_SIZE]{};
};
static_assert(std::is_trivially_destructible_v<IcmpRun>);

extern IcmpRun icmp_run;

// Every field of the run record to its default above; first thing of every
// run.
void reset_run_defaults();

// Passed to run_icmp as both sockets: the run takes the executor's kept
// sockets as it needs them.
inline constexpr int USE_KEPT_SOCKETS = -2;

// The run's socket of `family` (AF_INET or AF_INET6); in a run on kept
// sockets the family's kept socket is taken first when the run has none yet.
// -1 when there is none.
int run_socket(int family);

// Notes that a send or receive on the family's socket failed with `error`:
// one no run expects (a closed or broken socket) marks the socket failed.
void note_socket_error(int family, int error);

// Appends printf-formatted text at output_cursor, cut to what fits (the whole
// text never exceeds output_capacity - 2 characters). A non-zero `fatal` ends
// the run with return code 3 and does not return.
//
// It may run inside the signal dispatcher (the report, or a fatal message of
// a run's handler). vsnprintf is not async-signal-safe in general; it is here
// by one rule: while the run takes its signals, the code they interrupt is
// never inside vsnprintf, the allocator or anything else that holds a C
// library lock or state vsnprintf uses. Every call made while the run takes
// them is fatal and releases them before it formats, the report releases them
// before its first text, and everything the run allocates it allocates before
// it takes them.
[[gnu::format(printf, 2, 3)]] void append_output(int fatal, const char* format, ...);

// Ends the run: jumps back to the return point. Never returns.
[[noreturn]] void end_run();

// The body of a run: reads options, adds targets, probes. It ends the run by
// end_run() (through append_output or the report); returning counts as an end
// of the run too.
using RunBody = void (*)(void* context);

// Runs one built-in run: resets the run state, points the output at `output`
// (`capacity` bytes, not cleared), takes ownership of `sock` and `sock6` (or,
// given USE_KEPT_SOCKETS, uses the kept sockets and closes only a failed or
// bound one, or all when the descriptor limit is too low to keep them), sets
// return_code 3, arms the return point and calls `body`. However the run ends,
// the run signals are the executor's again, the run's time-out is cancelled,
// the signal mask of the entry is back (in that order), the sockets are closed
// and the targets and table are freed; then return_code is returned. The
// process's signal dispatcher (runner/signal_dispatcher.h) must be installed:
// the run changes no disposition.
int run_icmp(char* output, uint32_t capacity, int sock, RunBody body, void* context,
             int sock6 = -1);

// From now until the run ends (or release_run_signals), a run signal that
// reaches the dispatcher goes to `handler` (the report) and never back into
// the code it interrupted. No system call: only the run's record changes.
void take_run_signals(void (*handler)(int));

// Arms the run's time-out: SIGALRM after `left_us` microseconds (at least
// one). The real-time timer ticks on its own, whatever the wall clock does;
// the end of the run cancels it.
void arm_run_timer(uint64_t left_us);

// The run signals act as the executor's again; first thing of the report, of
// a fatal message and of the end of a run, so a run gets at most one report.
void release_run_signals();

// The dispatcher offers every executor signal here first: while the run
// takes its signals, one of RUN_SIGNALS goes to the run's handler, which ends
// the run and does not return. Anything else returns at once.
void take_run_signal(int signal_number);
