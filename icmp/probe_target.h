// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <type_traits>

// flags bit: an ICMP error settled the target; no more requests go to it.
inline constexpr uint16_t TARGET_GIVEN_UP = 0x0001;
// The most requests a run sends to one target (-n is at most this).
inline constexpr uint16_t MAX_PACKETS_PER_TARGET = 20;

// One probed host, IPv4 or IPv6. Plain record owned by the run (with its name
// copy); the run's targets form a singly linked list in the order of adding.
struct ProbeTarget {
  uint16_t next_seq;      // sequence number of the next echo request
  uint16_t first_seq;     // sequence number of packet 0 (the target's block)
  // Bit k: packet k left whole / was answered (a reply or an error counted).
  // A reply or error counts only for a packet sent and not yet answered.
  uint32_t sent_mask;
  uint32_t answered_mask;
  uint64_t sent_at[MAX_PACKETS_PER_TARGET];  // monotonic microseconds of each send
  char* name;             // the host argument as the command line spells it
  sockaddr_in address;    // IPv4 targets: AF_INET, port 0, network byte order
  in_addr_t error_sender;  // sender of the ICMP error recorded last (IPv4)
  // IPv6 targets: AF_INET6, port 0; the family stays 0 for IPv4 targets,
  // whose `address` alone is set (and all zero for IPv6 ones).
  sockaddr_in6 address6;
  in6_addr error_sender6;  // sender of the ICMPv6 error recorded last
  uint64_t rtt_sum;       // microseconds
  uint32_t sent;
  uint32_t received;
  uint8_t error_type;
  uint8_t error_code;
  uint16_t flags;
  double rta;    // microseconds, worked out by the report
  double rtmax;  // microseconds
  double rtmin;  // microseconds; the largest finite double until a reply counts
  uint8_t pl;    // percent, worked out by the report
  ProbeTarget* next;
};
static_assert(std::is_trivially_destructible_v<ProbeTarget>);

// Adds a target for `address` (network byte order) under a copy of `name`.
// 0 when added; -1 when refused (0.0.0.0, 255.255.255.255 or already listed).
// Ends the run with a fatal message when memory cannot be had.
int add_target_ip(const char* name, in_addr_t address);

// True for an IPv6 target.
inline bool is_ipv6_target(const ProbeTarget* target) {
  return target->address6.sin6_family == AF_INET6;
}

// Adds an IPv6 target for `address` under a copy of `name`. 0 when added; -1
// when refused (the unspecified address, a multicast one, or one already
// listed). Ends the run with a fatal message when memory cannot be had.
int add_target_ip6(const char* name, const in6_addr& address);

// Adds the target for one host argument: a dotted IPv4 address, an IPv6
// literal, or a host name (first address of the lookup, IPv6 under -6).
// Ends the run with "Failed to resolve %s" when the name cannot be resolved
// before the run's time-out, counted from the run's entry, and with a
// message naming the option when a literal is of the family that -4 or -6
// excludes.
void add_target(const char* text);

// Notes a host argument for add_noted_hosts, in order; adds it at once when
// the run keeps no list (outside prepare_icmp_run).
void note_host(const char* text);

// Adds the noted host arguments as targets, in order, and forgets them.
void add_noted_hosts();

// Frees every target of the run, head to tail, and empties the list.
void release_targets();
