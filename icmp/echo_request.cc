// SPDX-License-Identifier: Apache-2.0
#include "icmp/echo_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/monotonic_clock.h"
#include "icmp/icmp_run.h"
#include "icmp/kept_sockets.h"

namespace {

constexpr uint8_t ICMP_TYPE_ECHO_REQUEST = 8;
constexpr uint8_t ICMP6_TYPE_ECHO_REQUEST = 128;

// One request is built at a time and nothing of it outlives the send; a static
// buffer keeps a 64 KiB array off the stack and the heap out of the probe loop.
uint8_t send_scratch[MAX_PACKET_SIZE6];

void store_u16(uint8_t* at, uint16_t value) { std::memcpy(at, &value, sizeof value); }
void store_i32(uint8_t* at, int32_t value) { std::memcpy(at, &value, sizeof value); }

}  // namespace

uint16_t icmp_checksum(const uint8_t* data, size_t length) {
  // Words are summed as they lie in memory; the ones'-complement sum is
  // byte-order independent, so the result is stored back the same way.
  uint64_t sum = 0;
  size_t offset = 0;
  for (; offset + 1 < length; offset += 2) {
    uint16_t word;
    std::memcpy(&word, data + offset, sizeof word);
    sum += word;
  }
  if (offset < length) {
    // The odd last byte is the first byte of a word whose second byte is zero;
    // taken unsigned, never sign-extended.
    const uint8_t tail[2] = {data[offset], 0};
    uint16_t word;
    std::memcpy(&word, tail, sizeof word);
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void build_echo_request(uint8_t* buffer, uint16_t packet_size, uint16_t icmp_id, uint16_t sequence,
                        const TimeStamp& send_time, uint32_t nonce) {
  std::memset(buffer, 0, packet_size);
  buffer[0] = ICMP_TYPE_ECHO_REQUEST;
  buffer[1] = 0;
  store_u16(buffer + 4, htons(icmp_id));
  store_u16(buffer + 6, htons(sequence));
  store_i32(buffer + ECHO_PAYLOAD_OFFSET + offsetof(EchoPayload, send_sec), send_time.sec);
  store_i32(buffer + ECHO_PAYLOAD_OFFSET + offsetof(EchoPayload, send_usec), send_time.usec);
  store_u16(buffer + ECHO_PAYLOAD_OFFSET + offsetof(EchoPayload, tag), ECHO_PAYLOAD_TAG);
  const uint32_t wire_nonce = htonl(nonce);
  std::memcpy(buffer + ECHO_NONCE_OFFSET, &wire_nonce, sizeof wire_nonce);
  store_u16(buffer + 2, icmp_checksum(buffer, packet_size));
}

void build_echo6_request(uint8_t* buffer, uint16_t packet_size, uint16_t icmp_id, uint16_t sequence,
                         const TimeStamp& send_time, uint32_t nonce) {
  build_echo_request(buffer, packet_size, icmp_id, sequence, send_time, nonce);
  buffer[0] = ICMP6_TYPE_ECHO_REQUEST;
  store_u16(buffer + 2, 0);
}

uint32_t load_echo_nonce(const uint8_t* message) {
  uint32_t wire_nonce;
  std::memcpy(&wire_nonce, message + ECHO_NONCE_OFFSET, sizeof wire_nonce);
  return ntohl(wire_nonce);
}

namespace {

// Ends the run for a request that has no socket to go out on. Without the
// privilege to open one, the classic text; when the executor had it but the
// system refused the socket (no descriptor or memory left), that reason,
// which the privilege would not mend. strerrordesc_np only reads a constant
// table: safe while the run's signals may strike.
[[noreturn]] void report_missing_socket(bool ipv6) {
  const int error = icmp_run.kept_sockets ? kept_socket_open_error(ipv6 ? AF_INET6 : AF_INET) : 0;
  if (error != 0 && error != EPERM && error != EACCES) {
    const char* reason = strerrordesc_np(error);
    append_output(1, "Cannot open raw %s socket: %s", ipv6 ? "ICMPv6" : "ICMP",
                  reason != nullptr ? reason : "unknown error");
  }
  append_output(1, "Attempt to send on bogus socket");
  end_run();
}

}  // namespace

int send_echo_request(int sock, ProbeTarget* target) {
  const bool ipv6 = is_ipv6_target(target);
  if (ipv6) sock = icmp_run.sock6;
  if (sock == -1) report_missing_socket(ipv6);
  TimeStamp now;
  if (read_time_stamp(&now) != 0) return -1;
  const uint16_t packet_size = ipv6 ? icmp_run.packet_size6 : icmp_run.packet_size;
  // The sequence number counts as used from here on, whatever the send does.
  const uint16_t sequence = target->next_seq++;
  if (ipv6) {
    build_echo6_request(send_scratch, packet_size, icmp_run.icmp_id, sequence, now, icmp_run.nonce);
  } else {
    build_echo_request(send_scratch, packet_size, icmp_run.icmp_id, sequence, now, icmp_run.nonce);
  }
  const uint16_t packet = static_cast<uint16_t>(sequence - target->first_seq);
  const sockaddr* destination = ipv6 ? reinterpret_cast<const sockaddr*>(&target->address6)
                                     : reinterpret_cast<const sockaddr*>(&target->address);
  const socklen_t destination_length = ipv6 ? sizeof target->address6 : sizeof target->address;
  // Taken before the send, so a reply can never seem to come before it.
  const uint64_t send_time = monotonic_us();
  const ssize_t sent = sendto(sock, send_scratch, packet_size, 0, destination, destination_length);
  if (sent < 0) note_socket_error(ipv6 ? AF_INET6 : AF_INET, errno);
  if (sent != static_cast<ssize_t>(packet_size)) return -1;
  if (packet < MAX_PACKETS_PER_TARGET) {
    target->sent_at[packet] = send_time;
    target->sent_mask |= 1u << packet;
  }
  ++icmp_run.requests_sent;
  ++target->sent;
  return 0;
}
