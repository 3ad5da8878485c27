#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>

// Reads ICMP messages for up to `wait_us` microseconds and accounts for every
// one that concerns the run's requests. 0 when the wait is over or every
// request is accounted for; the negative recvfrom result on failure. Ends the
// run with the report when every target is down or the deadline has passed.
int collect_replies(int sock, uint32_t wait_us);

// Waits up to sec/usec for `sock` to be readable and receives one datagram
// into the run's receive buffer. Bytes received; 0 on time-out or an empty
// datagram; negative when recvfrom failed. A failed wait ends the run.
ssize_t recvfrom_wto(int sock, long sec, long usec, in_addr_t* sender);

// Accounts for one received datagram of `length` bytes (IPv4 header first)
// from `sender`. The seam below the socket: tests and fuzzers hand it crafted
// datagrams. Ends the run for a datagram too short for an ICMP header.
void handle_datagram(const uint8_t* datagram, ssize_t length, in_addr_t sender);
