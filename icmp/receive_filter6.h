// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>

// The classic BPF program of a run's ICMPv6 socket, the IPv6 counterpart of
// the IPv4 receive filter: it lets through only echo replies with the run's
// identifier and nonce, and errors (destination unreachable, packet too big,
// time exceeded, parameter problem) that quote an echo request with the run's
// identifier right behind the quoted IPv6 header, or behind its Fragment
// header when the quote is of a first fragment. An ICMPv6 socket's filter
// sees the message from its ICMPv6 header on (no IP header in front).
inline constexpr size_t RECEIVE_FILTER6_LENGTH = 23;
void build_receive_filter6(uint16_t icmp_id, uint32_t nonce, size_t nonce_offset,
                           sock_filter (&program)[RECEIVE_FILTER6_LENGTH]);

// Attaches that filter to `sock`; a failure is left alone (the receive path
// checks every message itself).
void attach_receive_filter6(int sock, uint16_t icmp_id, uint32_t nonce, size_t nonce_offset);

// The same filter as an eBPF program, loaded once per process and attached
// by reference (far cheaper per run than compiling the classic one). False
// when the kernel refuses to load or attach it; the caller then attaches the
// classic filter.
bool attach_receive_program6(int sock, uint16_t icmp_id, uint32_t nonce, size_t nonce_offset);

// Attaches the filter for the run's requests (nonce where the requests carry
// it) to the run's ICMPv6 socket and sizes its queue as the IPv4 one's.
void prepare_receive_queue6(int sock, uint16_t icmp_id, uint32_t nonce, uint16_t packets,
                            uint16_t targets, uint16_t packet_size);
