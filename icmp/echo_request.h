// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/time_stamp.h"
#include "icmp/probe_target.h"

// The first 10 bytes of every echo request's data: the send time and a fixed
// tag, in host byte order (only this process reads them back). Stored field by
// field at message offsets 8, 12 and 16; the struct itself is never copied
// whole onto the wire.
struct EchoPayload {
  int32_t send_sec;
  int32_t send_usec;
  uint16_t tag;
};
inline constexpr uint16_t ECHO_PAYLOAD_TAG = 10;
inline constexpr size_t ECHO_PAYLOAD_OFFSET = 8;
// Right behind the payload, in what was zero padding: the executor's nonce, in
// network byte order (the receive filter compares it as loaded off the wire).
inline constexpr size_t ECHO_NONCE_OFFSET = ECHO_PAYLOAD_OFFSET + 10;
inline constexpr size_t ECHO_NONCE_END = ECHO_NONCE_OFFSET + 4;
inline constexpr uint16_t MAX_PACKET_SIZE = 65515;
// An ICMPv6 echo request may fill a whole IPv6 payload.
inline constexpr uint16_t MAX_PACKET_SIZE6 = 65535;

// RFC 1071 checksum over `length` bytes (odd tail as a word with a zero second
// byte), in the same byte order as the data, ready to store in the header.
uint16_t icmp_checksum(const uint8_t* data, size_t length);

// Writes one echo request of `packet_size` bytes (at least ECHO_NONCE_END)
// into `buffer`: header with identifier and sequence number in network order,
// payload with `send_time`, `nonce`, zero padding, checksum.
void build_echo_request(uint8_t* buffer, uint16_t packet_size, uint16_t icmp_id, uint16_t sequence,
                        const TimeStamp& send_time, uint32_t nonce);

// The nonce of a message at least ECHO_NONCE_END bytes long.
uint32_t load_echo_nonce(const uint8_t* message);

// Writes the ICMPv6 echo request (type 128) of `packet_size` bytes with the
// same header fields and payload as build_echo_request, its checksum left 0:
// the kernel computes it over the IPv6 pseudo header.
void build_echo6_request(uint8_t* buffer, uint16_t packet_size, uint16_t icmp_id, uint16_t sequence,
                         const TimeStamp& send_time, uint32_t nonce);

// Sends the next echo request to `target` on `sock` (an IPv6 target: on the
// run's ICMPv6 socket, with the IPv6 packet size) and notes its packet
// number as sent with its monotonic send time. 0 when the whole request
// left; -1 otherwise. A socket of -1 ends the run with
// "Attempt to send on bogus socket".
int send_echo_request(int sock, ProbeTarget* target);
