// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>

// Reads ICMP messages off the run's sockets (icmp_run.sock and
// icmp_run.sock6) for up to `wait_us` microseconds and accounts for every one
// that concerns the run's requests. 0 when the wait is over or every
// request is accounted for; the negative recvfrom result on failure. Ends the
// run with the report when every target is down or the deadline has passed.
int collect_replies(uint32_t wait_us);

// Where a received datagram came from.
struct MessageSender {
  int family;  // AF_INET: `address` holds it; AF_INET6: `address6` does
  in_addr_t address;
  in6_addr address6;
};

// Receives one datagram into the run's receive buffer from `sock` (IPv4) or
// `sock6` (ICMPv6; -1 when the run has none): one already queued at once,
// otherwise the first to arrive within sec/usec. Bytes received; 0 on
// time-out or an empty datagram; negative when recvfrom failed. A failed wait
// ends the run.
ssize_t recvfrom_wto(int sock, int sock6, long sec, long usec, MessageSender* sender);

// Accounts for one received datagram of `length` bytes (IPv4 header first)
// from `sender`. The seam below the socket: tests and fuzzers hand it crafted
// datagrams. Ends the run for a datagram too short for an ICMP header.
void handle_datagram(const uint8_t* datagram, ssize_t length, in_addr_t sender);

// Accounts for one ICMPv6 message of `length` bytes (an ICMPv6 socket
// delivers no IP header) from `sender`: an echo reply from the target itself,
// or an error quoting a request that went to it. Everything else, short
// messages included, is dropped without a trace.
void handle_message6(const uint8_t* message, ssize_t length, const in6_addr& sender);
