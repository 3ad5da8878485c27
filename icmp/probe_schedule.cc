// SPDX-License-Identifier: Apache-2.0
#include "icmp/probe_schedule.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <tuple>

#include "common/monotonic_clock.h"
#include "icmp/echo_request.h"
#include "icmp/icmp_run.h"
#include "icmp/kept_sockets.h"
#include "icmp/probe_target.h"
#include "icmp/receive_filter.h"
#include "icmp/receive_filter6.h"
#include "icmp/reply_collector.h"
#include "icmp/report.h"
#include "icmp/run_marks.h"

namespace {

constexpr uint16_t MAX_PACKETS = MAX_PACKETS_PER_TARGET;
constexpr uint8_t DEFAULT_TTL = 64;

void apply_ttl() {
  if (icmp_run.ttl == 0) icmp_run.ttl = DEFAULT_TTL;
  if (icmp_run.kept_sockets) {
    if (icmp_run.sock >= 0) set_kept_socket_hops(AF_INET, icmp_run.ttl);
    if (icmp_run.sock6 >= 0) set_kept_socket_hops(AF_INET6, icmp_run.ttl);
    return;
  }
  // One byte, as the platform accepts for IP_TTL; a socket that failed to
  // open simply goes without.
  const unsigned char ttl = icmp_run.ttl;
  if (icmp_run.sock >= 0) setsockopt(icmp_run.sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  // The hop limit takes an int.
  const int hops = icmp_run.ttl;
  if (icmp_run.sock6 >= 0)
    setsockopt(icmp_run.sock6, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
}

// The sockets of the families the run's targets have, before the run's own
// signal handlers are in (so nothing can jump between taking or closing a
// socket and its record). A run on kept sockets takes each family's kept
// socket (opening it the first time) and leaves the other family's out of the
// run: it stays open for later runs, drained before it is used again. A run on
// sockets handed to it closes the one no target needs: an idle socket would
// still queue that family's traffic and wake the collector for it.
void choose_run_sockets() {
  bool any_ipv4 = false;
  bool any_ipv6 = false;
  for (const ProbeTarget* target = icmp_run.target_head; target != nullptr; target = target->next) {
    (is_ipv6_target(target) ? any_ipv6 : any_ipv4) = true;
  }
  for (auto [used, family, sock] : {std::tuple{any_ipv4, AF_INET, &icmp_run.sock},
                                    std::tuple{any_ipv6, AF_INET6, &icmp_run.sock6}}) {
    if (used) {
      run_socket(family);
    } else if (icmp_run.kept_sockets) {
      *sock = -1;
    } else if (*sock >= 0) {
      close(*sock);
      *sock = -1;
    }
  }
}

// The kept sockets were filtered when opened; a run grows their queues when
// it needs more and drains them. Sockets handed to the run get it all now.
void prepare_receive_queues() {
  if (icmp_run.kept_sockets) {
    if (icmp_run.sock >= 0)
      prepare_kept_socket(AF_INET, receive_queue_bytes(icmp_run.packets, icmp_run.target_count,
                                                       icmp_run.packet_size));
    if (icmp_run.sock6 >= 0)
      prepare_kept_socket(AF_INET6, receive_queue_bytes(icmp_run.packets, icmp_run.target_count,
                                                        icmp_run.packet_size6));
    return;
  }
  prepare_receive_queue(icmp_run.sock, icmp_run.icmp_id, icmp_run.nonce, icmp_run.packets,
                        icmp_run.target_count, icmp_run.packet_size);
  prepare_receive_queue6(icmp_run.sock6, icmp_run.icmp_id, icmp_run.nonce, icmp_run.packets,
                         icmp_run.target_count, icmp_run.packet_size6);
}

void lower_warning_limits() {
  if (icmp_run.warn.pl > icmp_run.crit.pl) icmp_run.warn.pl = icmp_run.crit.pl;
  if (icmp_run.warn.rta > icmp_run.crit.rta) icmp_run.warn.rta = icmp_run.crit.rta;
}

void validate_limits() {
  if (icmp_run.packets > MAX_PACKETS)
    append_output(1, "packets is > 20 (%d)", static_cast<int>(icmp_run.packets));
  if (icmp_run.min_hosts_alive < -1)
    append_output(1, "minimum alive hosts is negative (%i)", static_cast<int>(icmp_run.min_hosts_alive));
}

// One slot per argument after the plugin path: every target stems from an
// argument of its own. Allocated before the run takes its signals, so a
// report never jumps out of the allocator (which would stay locked for the
// executor's life); the end of the run frees it.
void allocate_target_table(int argc) {
  const int slots = argc > 1 ? argc - 1 : 1;
  icmp_run.target_table = static_cast<ProbeTarget**>(std::calloc(slots, sizeof(ProbeTarget*)));
  if (icmp_run.target_table == nullptr)
    append_output(1, "calloc(%d, %d) failed for the target table", slots,
                  static_cast<int>(sizeof(ProbeTarget*)));
}

// Numbers the targets: each gets its block of sequence numbers and its slot.
void fill_target_table() {
  take_run_marks(icmp_run.target_count);
  uint16_t index = 0;
  for (ProbeTarget* target = icmp_run.target_head; target != nullptr; target = target->next, ++index) {
    icmp_run.target_table[index] = target;
    target->first_seq = block_start(icmp_run.sequence_base, index);
    target->next_seq = target->first_seq;
  }
}

// The run's time-out counts from its entry, so time spent on name lookups is
// taken off it.
void start_run_timer() {
  const uint64_t budget = uint64_t{icmp_run.timeout} * 1000000u;
  const uint64_t spent = monotonic_us() - icmp_run.entry_time;
  arm_run_timer(spent < budget ? budget - spent : 0);
}

void report_if_all_down() {
  if (icmp_run.targets_down == icmp_run.target_count) evaluate_and_report(0);
}

void send_passes() {
  for (uint16_t pass = 0; pass < icmp_run.packets; ++pass) {
    for (uint16_t index = 0; index < icmp_run.target_count; ++index) {
      report_if_all_down();
      ProbeTarget* target = icmp_run.target_table[index];
      if (target->flags & TARGET_GIVEN_UP) continue;
      send_echo_request(icmp_run.sock, target);
      collect_replies(icmp_run.target_interval);
    }
    // Intervals are read afresh: a source quench lengthens the next pause.
    collect_replies(static_cast<uint32_t>(icmp_run.target_count * icmp_run.packet_interval));
  }
}

void final_wait() {
  const bool outstanding =
      icmp_run.replies_received + icmp_run.icmp_errors_received != icmp_run.requests_sent;
  if (!outstanding || icmp_run.targets_down == icmp_run.target_count) return;
  const uint64_t elapsed = monotonic_us() - icmp_run.run_start;
  if (elapsed > icmp_run.deadline) return;
  // The wait is a 32-bit count; a deadline further off than that waits as
  // long as it can (the run's alarm still bounds it) instead of wrapping short.
  const uint64_t left = icmp_run.deadline - elapsed;
  collect_replies(left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left));
}

}  // namespace

uint64_t probe_deadline(uint32_t crit_rta, uint16_t target_count, uint32_t target_interval,
                        uint16_t packets, uint32_t packet_interval) {
  const uint64_t per_packet = uint64_t{packet_interval} + crit_rta;
  const uint64_t per_target = uint64_t{target_interval} + uint64_t{packets} * per_packet;
  return uint64_t{crit_rta} + uint64_t{target_count} * per_target;
}

void run_probes(int argc) {
  choose_run_sockets();
  apply_ttl();
  lower_warning_limits();
  allocate_target_table(argc);
  take_run_signals(evaluate_and_report);
  start_run_timer();
  icmp_run.run_start = monotonic_us();
  icmp_run.deadline = probe_deadline(icmp_run.crit.rta, icmp_run.target_count, icmp_run.target_interval,
                                     icmp_run.packets, icmp_run.packet_interval);
  validate_limits();
  fill_target_table();
  prepare_receive_queues();
  send_passes();
  final_wait();
  evaluate_and_report(0);
}
