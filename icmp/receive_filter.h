// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>

// One classic BPF instruction: a plain statement, or a conditional jump whose
// offsets count from the next instruction.
constexpr sock_filter bpf_statement(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
constexpr sock_filter bpf_jump(uint16_t code, uint32_t k, uint8_t if_true, uint8_t if_false) {
  return sock_filter{code, if_true, if_false, k};
}

// The classic BPF program that lets through only what a run examines: echo
// replies with the run's identifier and nonce, and ICMP errors that quote an
// echo request with the run's identifier. Everything else on the host (other
// runs, other executors, other users' pings) never takes queue space.
inline constexpr size_t RECEIVE_FILTER_LENGTH = 22;
void build_receive_filter(uint16_t icmp_id, uint32_t nonce, sock_filter (&program)[RECEIVE_FILTER_LENGTH]);

// Attaches that filter to `sock` as a program of the kernel's own
// instruction set, loaded once per process (and identifier and nonce) and
// attached by reference. False when the kernel refuses it.
bool attach_receive_program(int sock, uint16_t icmp_id, uint32_t nonce);
// Attaches it as the classic program above, which the kernel compiles anew
// for every socket. False when refused.
bool attach_classic_receive_filter(int sock, uint16_t icmp_id, uint32_t nonce);

// Attaches the filter for `icmp_id` and `nonce` to `sock`, the loaded
// program where the kernel allows it, the classic one otherwise, and sizes its
// receive queue for `packets` replies from each of `targets` hosts of
// `packet_size` bytes. Failures are left alone: the receive path checks every
// datagram itself, the filter only spares it the work and the queue the space.
void prepare_receive_queue(int sock, uint16_t icmp_id, uint32_t nonce, uint16_t packets,
                           uint16_t targets, uint16_t packet_size);

// Bytes of receive queue for a run: what its answers take in the kernel,
// within [RECEIVE_QUEUE_MIN, RECEIVE_QUEUE_MAX].
// Drops every datagram `sock` queued before its filters were in place (the
// socket hears all ICMP on the host from its creation on). Called before the
// run's first request leaves, so nothing of the run can be among them.
void discard_queued(int sock);

inline constexpr int RECEIVE_QUEUE_MIN = 256 << 10;
inline constexpr int RECEIVE_QUEUE_MAX = 64 << 20;
int receive_queue_bytes(uint16_t packets, uint16_t targets, uint16_t packet_size);
