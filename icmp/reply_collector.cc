#include "icmp/reply_collector.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>

#include "common/time_stamp.h"
#include "icmp/dotted_address.h"
#include "icmp/echo_request.h"
#include "icmp/icmp_run.h"
#include "icmp/probe_target.h"
#include "icmp/report.h"

namespace {

constexpr uint8_t ICMP_ECHO_REPLY = 0;
constexpr uint8_t ICMP_DEST_UNREACHABLE = 3;
constexpr uint8_t ICMP_SOURCE_QUENCH = 4;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;
constexpr uint8_t ICMP_TIME_EXCEEDED = 11;
constexpr uint8_t ICMP_PARAMETER_PROBLEM = 12;

// An echo reply is read up to the end of the echoed send time.
constexpr ssize_t ECHO_REPLY_FIELDS_END = 16;
// An error message carries the offending datagram from offset 8; its IPv4
// header is taken to be 20 bytes, so the copied ICMP header starts at 28.
constexpr ssize_t QUOTED_REQUEST_OFFSET = 28;
constexpr ssize_t QUOTED_REQUEST_FIELDS_END = QUOTED_REQUEST_OFFSET + 8;

uint16_t load_net_u16(const uint8_t* at) {
  uint16_t value;
  std::memcpy(&value, at, sizeof value);
  return ntohs(value);
}

int32_t load_i32(const uint8_t* at) {
  int32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Duplicated replies can push the answers past the requests sent; the
// difference then wraps to a huge count, which would make every select
// time-out 0 and turn the rest of the wait into a spin that reads nothing, so
// late replies of other targets would go uncounted. Such a wait is spread as
// if one request were outstanding, and the socket keeps being read.
uint32_t outstanding_requests() {
  const uint64_t answered = uint64_t{icmp_run.replies_received} + icmp_run.icmp_errors_received;
  if (answered > icmp_run.requests_sent) return 1;
  return icmp_run.requests_sent - static_cast<uint32_t>(answered);
}

bool all_requests_accounted() {
  return icmp_run.replies_received + icmp_run.icmp_errors_received == icmp_run.requests_sent;
}

// The target of sequence number `sequence`, or null when the number names none
// of the run's targets. Target i uses the numbers packets*i onwards.
ProbeTarget* target_of_sequence(uint16_t sequence) {
  const uint32_t sequences_in_use = uint32_t{icmp_run.target_count} * icmp_run.packets;
  if (sequence >= sequences_in_use) return nullptr;
  return icmp_run.target_table[sequence / icmp_run.packets];
}

// The product of an interval and a back-off factor, truncated, modulo 2^32.
// long double holds every such product exactly.
uint32_t backed_off(uint32_t interval, float factor) {
  const long double product = static_cast<long double>(interval) * factor;
  return static_cast<uint32_t>(static_cast<uint64_t>(product));
}

void account_echo_reply(const uint8_t* message, ProbeTarget* target) {
  const TimeStamp sent{load_i32(message + ECHO_PAYLOAD_OFFSET + offsetof(EchoPayload, send_sec)),
                       load_i32(message + ECHO_PAYLOAD_OFFSET + offsetof(EchoPayload, send_usec))};
  TimeStamp received;
  if (read_time_stamp(&received) != 0) received = sent;
  const uint32_t round_trip = elapsed_us(sent, received);
  target->rtt_sum += round_trip;
  ++target->received;
  ++icmp_run.replies_received;
  const double value = round_trip;
  if (value > target->rtmax) target->rtmax = value;
  if (value < target->rtmin) target->rtmin = value;
}

void account_icmp_error(const uint8_t* message, ProbeTarget* target, in_addr_t sender) {
  ++icmp_run.icmp_errors_received;
  if (target->flags & TARGET_GIVEN_UP) return;
  if (message[0] == ICMP_SOURCE_QUENCH) {
    icmp_run.packet_interval = backed_off(icmp_run.packet_interval, icmp_run.packet_backoff);
    icmp_run.target_interval = backed_off(icmp_run.target_interval, icmp_run.target_backoff);
  } else {
    target->flags |= TARGET_GIVEN_UP;
    ++icmp_run.targets_down;
  }
  target->error_type = message[0];
  target->error_code = message[1];
  target->error_sender = sender;
}

bool is_examined_error(uint8_t type) {
  return type == ICMP_DEST_UNREACHABLE || type == ICMP_SOURCE_QUENCH ||
         type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETER_PROBLEM;
}

}  // namespace

void handle_datagram(const uint8_t* datagram, ssize_t length, in_addr_t sender) {
  if (length <= 0) return;
  const ssize_t header_length = 4 * (datagram[0] & 0x0f);
  if (length < header_length + 8) {
    append_output(1, "received packet too short for ICMP (%d bytes, expected %d) from %s\n",
                  static_cast<int>(length), static_cast<int>(header_length + icmp_run.packet_size),
                  dotted_address(sender).text);
  }
  const uint8_t* message = datagram + header_length;
  const ssize_t message_length = length - header_length;

  // Fields past the received length hold whatever an earlier datagram left in
  // the buffer; a message too short to carry them does not concern the run.
  if (message[0] == ICMP_ECHO_REPLY) {
    if (load_net_u16(message + 4) != icmp_run.icmp_id) return;
    ProbeTarget* target = target_of_sequence(load_net_u16(message + 6));
    if (target == nullptr || message_length < ECHO_REPLY_FIELDS_END) return;
    account_echo_reply(message, target);
    return;
  }
  if (!is_examined_error(message[0])) return;
  if (message_length < QUOTED_REQUEST_FIELDS_END) return;
  const uint8_t* quoted = message + QUOTED_REQUEST_OFFSET;
  if (quoted[0] != ICMP_ECHO_REQUEST || load_net_u16(quoted + 4) != icmp_run.icmp_id) return;
  ProbeTarget* target = target_of_sequence(load_net_u16(quoted + 6));
  if (target == nullptr) return;
  account_icmp_error(message, target, sender);
}

ssize_t recvfrom_wto(int sock, long sec, long usec, in_addr_t* sender) {
  // poll instead of select: a descriptor at or above FD_SETSIZE must not be
  // written past an fd_set. ppoll keeps the microsecond time-out.
  pollfd watched{sock, POLLIN, 0};
  const timespec timeout{sec, usec * 1000};
  const int ready = ppoll(&watched, 1, &timeout, nullptr);
  if (ready < 0) {
    // A signal whose handler returned (none of the run's four: those never
    // return) cuts the wait short; that counts as a time-out, not a failure.
    if (errno == EINTR) return 0;
    append_output(1, "select() in recvfrom_wto");
  }
  if (ready == 0) return 0;
  // select fails on a descriptor that is not open; poll reports it per entry.
  if (watched.revents & POLLNVAL) append_output(1, "select() in recvfrom_wto");

  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  const ssize_t received = recvfrom(sock, icmp_run.receive_buffer, RECEIVE_BUFFER_SIZE, 0,
                                    reinterpret_cast<sockaddr*>(&from), &from_length);
  if (received > 0) *sender = from.sin_addr.s_addr;
  return received;
}

int collect_replies(int sock, uint32_t wait_us) {
  if (wait_us == 0 || all_requests_accounted()) return 0;
  TimeStamp wait_start{};
  read_time_stamp(&wait_start);
  // Spread over the requests outstanding now, so the end checks below run at
  // least once per slice; fixed for the whole call.
  const uint32_t slice_us = wait_us / outstanding_requests();

  for (;;) {
    if (all_requests_accounted()) return 0;
    TimeStamp now{};
    read_time_stamp(&now);
    if (elapsed_us(wait_start, now) >= wait_us) return 0;
    if (icmp_run.targets_down == icmp_run.target_count) evaluate_and_report(0);
    if (uint64_t{elapsed_us(icmp_run.run_start, now)} >= icmp_run.deadline) evaluate_and_report(0);
    if (slice_us == 0) continue;

    in_addr_t sender = 0;
    const ssize_t received = recvfrom_wto(sock, slice_us / 1000000, slice_us % 1000000, &sender);
    if (received == 0) continue;
    if (received < 0) return static_cast<int>(received);
    handle_datagram(icmp_run.receive_buffer, received, sender);
  }
}
