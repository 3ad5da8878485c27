// SPDX-License-Identifier: Apache-2.0
// Received datagrams of arbitrary bytes and lengths (up to the receive
// buffer's 4096) through the reply collector's handling, in a run with three
// IPv4 and two IPv6 targets, then the report on whatever the datagrams did to
// the counters. Each datagram's sender is the source address in its IPv4
// header, as the kernel reports it, so replies and errors from the targets
// themselves, from other hosts, of other runs (nonce, sequence block) and of
// other identifiers all reach the matching. A datagram whose first byte
// says IP version 6 is an IPv6 packet: its 40-byte header names the sender
// and the rest goes to the ICMPv6 handling, as an ICMPv6 socket delivers it
// (without the header).
//
// Input: a sequence of records, each a 2-byte big-endian length (cut to 4096)
// and that many bytes (fewer when the input ends first). Each datagram is
// handed over in an allocation of exactly its length, so reading one byte past
// what was received is a sanitizer report.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/monotonic_clock.h"
#include "fuzz/fuzz_sandbox.h"
#include "fuzz/run_signals.h"
#include "icmp/icmp_run.h"
#include "icmp/probe_target.h"
#include "icmp/reply_collector.h"
#include "icmp/report.h"
#include "icmp/run_marks.h"

namespace {

constexpr size_t kOutputSize = 16384;
// The identifier, nonce and first sequence block the seeds carry.
constexpr uint16_t kRunIdentifier = 0x1234;
constexpr uint32_t kRunNonce = 0x5eed1e55;
constexpr uint16_t kSequenceBase = 40;
constexpr uint16_t kPackets = 5;

// The datagram being handled. One that ends the run (too short for ICMP) is
// never freed by the body; the jump skips that, so it is freed after the run.
uint8_t* in_flight = nullptr;

struct Input {
  const uint8_t* data;
  size_t size;
};

void add_targets() {
  static const char* const kTargets[] = {"198.51.100.1", "198.51.100.2", "203.0.113.7"};
  static const char* const kTargets6[] = {"2001:db8:2::2", "2001:db8:3:1::130"};
  for (const char* name : kTargets) add_target_ip(name, inet_addr(name));
  for (const char* name : kTargets6) {
    in6_addr address{};
    inet_pton(AF_INET6, name, &address);
    add_target_ip6(name, address);
  }
  icmp_run.target_table =
      static_cast<ProbeTarget**>(std::calloc(icmp_run.target_count, sizeof(ProbeTarget*)));
  int index = 0;
  for (ProbeTarget* target = icmp_run.target_head; target != nullptr; target = target->next) {
    icmp_run.target_table[index] = target;
    target->first_seq = block_start(kSequenceBase, static_cast<uint16_t>(index));
    // As if the first two passes went out a moment ago.
    target->next_seq = static_cast<uint16_t>(target->first_seq + 2);
    target->sent = 2;
    target->sent_mask = 0x3;
    target->sent_at[0] = target->sent_at[1] = monotonic_us();
    ++index;
  }
  icmp_run.requests_sent = 2 * icmp_run.target_count;
}

in_addr_t sender_of(const uint8_t* datagram, size_t length) {
  in_addr_t source = inet_addr("198.51.100.254");
  if (length >= 16) std::memcpy(&source, datagram + 12, sizeof source);
  return source;
}

constexpr size_t kIpv6HeaderSize = 40;

bool is_ipv6_packet(const uint8_t* datagram, size_t length) {
  return length >= kIpv6HeaderSize && (datagram[0] >> 4) == 6;
}

// An IPv6 packet: the message behind its header, in an allocation of its own
// exact length, from the header's source address.
void handle_ipv6_packet(const uint8_t* packet, size_t length) {
  in6_addr sender;
  std::memcpy(&sender, packet + 8, sizeof sender);
  const size_t message_length = length - kIpv6HeaderSize;
  uint8_t* message = static_cast<uint8_t*>(std::malloc(message_length ? message_length : 1));
  std::memcpy(message, packet + kIpv6HeaderSize, message_length);
  in_flight = message;
  handle_message6(message, static_cast<ssize_t>(message_length), sender);
  in_flight = nullptr;
  std::free(message);
}

void run_body(void* context) {
  const Input* input = static_cast<const Input*>(context);
  icmp_run.icmp_id = kRunIdentifier;
  icmp_run.nonce = kRunNonce;
  icmp_run.sequence_base = kSequenceBase;
  icmp_run.packets = kPackets;
  icmp_run.packet_interval = 80000;
  icmp_run.target_interval = 3;
  add_targets();

  const uint8_t* cursor = input->data;
  size_t left = input->size;
  while (left >= 2) {
    size_t length = (size_t{cursor[0]} << 8 | cursor[1]) % (RECEIVE_BUFFER_SIZE + 1);
    cursor += 2;
    left -= 2;
    if (length > left) length = left;
    if (is_ipv6_packet(cursor, length)) {
      handle_ipv6_packet(cursor, length);
      cursor += length;
      left -= length;
      continue;
    }
    uint8_t* datagram = static_cast<uint8_t*>(std::malloc(length ? length : 1));
    std::memcpy(datagram, cursor, length);
    in_flight = datagram;
    handle_datagram(datagram, static_cast<ssize_t>(length), sender_of(cursor, length));
    in_flight = nullptr;
    std::free(datagram);
    cursor += length;
    left -= length;
  }
  evaluate_and_report(0);
}

// Every "lost N%" of the report must be a percentage.
void check_losses(const char* output) {
  for (const char* at = std::strstr(output, "lost "); at != nullptr; at = std::strstr(at + 1, "lost ")) {
    const long loss = std::strtol(at + 5, nullptr, 10);
    if (loss < 0 || loss > 100) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enter_empty_network();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  install_signal_dispatcher_after_libfuzzer();
  static char output[kOutputSize];
  Input input{data, size};
  const int code = run_icmp(output, kOutputSize, -1, run_body, &input);
  std::free(in_flight);
  in_flight = nullptr;
  if (code < 0 || code > 3) __builtin_trap();
  check_losses(output);
  return 0;
}
