// SPDX-License-Identifier: Apache-2.0
#include "icmp/reply_collector.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>
#include <ctime>

#include "common/monotonic_clock.h"
#include "icmp/dotted_address.h"
#include "icmp/echo_request.h"
#include "icmp/icmp6_answer.h"
#include "icmp/icmp6_error_text.h"
#include "icmp/icmp_run.h"
#include "icmp/probe_target.h"
#include "icmp/report.h"
#include "icmp/run_marks.h"

namespace {

constexpr uint8_t ICMP_ECHO_REPLY = 0;
constexpr uint8_t ICMP_DEST_UNREACHABLE = 3;
constexpr uint8_t ICMP_SOURCE_QUENCH = 4;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;
constexpr uint8_t ICMP_TIME_EXCEEDED = 11;
constexpr uint8_t ICMP_PARAMETER_PROBLEM = 12;

// An echo reply is read up to the end of the executor's nonce.
constexpr ssize_t ECHO_REPLY_FIELDS_END = static_cast<ssize_t>(ECHO_NONCE_END);
// An error message carries the offending datagram from offset 8: an IPv4
// header of its own length, then at least the first 8 bytes of the request.
constexpr ssize_t QUOTED_DATAGRAM_OFFSET = 8;
constexpr ssize_t MIN_IP_HEADER = 20;
constexpr uint8_t PROTOCOL_ICMP = 1;

uint16_t load_net_u16(const uint8_t* at) {
  uint16_t value;
  std::memcpy(&value, at, sizeof value);
  return ntohs(value);
}

// Each request counts as answered at most once, so the answers never pass the
// requests sent; should the counters ever disagree, a wait is spread as if
// one request were outstanding rather than over a wrapped huge count (which
// would make every poll time-out 0 and read nothing).
uint32_t outstanding_requests() {
  const uint64_t answered = uint64_t{icmp_run.replies_received} + icmp_run.icmp_errors_received;
  if (answered > icmp_run.requests_sent) return 1;
  return icmp_run.requests_sent - static_cast<uint32_t>(answered);
}

// Answers are counted once per request of a host (answered_mask), so equal
// sums mean every host's own requests are answered: a duplicating host cannot
// make up for another host's outstanding one.
bool all_requests_accounted() {
  return icmp_run.replies_received + icmp_run.icmp_errors_received == icmp_run.requests_sent;
}

// The target that was sent packet `*packet` under `sequence` in this run and
// has not had it answered yet; null otherwise.
ProbeTarget* unanswered_target_of(uint16_t sequence, uint16_t* packet) {
  uint16_t index = 0;
  if (!locate_sequence(icmp_run.sequence_base, sequence, &index, packet)) return nullptr;
  if (index >= icmp_run.target_count || *packet >= MAX_PACKETS_PER_TARGET) return nullptr;
  ProbeTarget* target = icmp_run.target_table[index];
  const uint32_t bit = 1u << *packet;
  if (!(target->sent_mask & bit) || (target->answered_mask & bit)) return nullptr;
  return target;
}

// The product of an interval and a back-off factor, truncated, modulo 2^32.
// long double holds every such product exactly.
uint32_t backed_off(uint32_t interval, float factor) {
  const long double product = static_cast<long double>(interval) * factor;
  return static_cast<uint32_t>(static_cast<uint64_t>(product));
}

void account_echo_reply(ProbeTarget* target, uint16_t packet) {
  target->answered_mask |= 1u << packet;
  const uint64_t now = monotonic_us();
  const uint64_t sent = target->sent_at[packet];
  // The kernel's arrival time where it lies between the send and now; a
  // stamp outside that (none, or the wall clock stepped between arrival and
  // reading) leaves the time of reading.
  const uint64_t arrived = icmp_run.receive_time;
  const uint64_t received = arrived >= sent && arrived <= now ? arrived : now;
  const uint64_t elapsed = received > sent ? received - sent : 0;
  const uint32_t round_trip = elapsed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(elapsed);
  target->rtt_sum += round_trip;
  ++target->received;
  ++icmp_run.replies_received;
  const double value = round_trip;
  if (value > target->rtmax) target->rtmax = value;
  if (value < target->rtmin) target->rtmin = value;
}

// Counts an error about `packet` of `target` and records its type and code;
// it slows the run down (source quench) or gives the target up. False when
// the target was given up already: nothing more is recorded then.
bool account_error(ProbeTarget* target, uint16_t packet, uint8_t type, uint8_t code,
                   bool slows_down) {
  target->answered_mask |= 1u << packet;
  ++icmp_run.icmp_errors_received;
  if (target->flags & TARGET_GIVEN_UP) return false;
  if (slows_down) {
    icmp_run.packet_interval = backed_off(icmp_run.packet_interval, icmp_run.packet_backoff);
    icmp_run.target_interval = backed_off(icmp_run.target_interval, icmp_run.target_backoff);
  } else {
    target->flags |= TARGET_GIVEN_UP;
    ++icmp_run.targets_down;
  }
  target->error_type = type;
  target->error_code = code;
  return true;
}

void account_icmp_error(const uint8_t* message, ProbeTarget* target, uint16_t packet,
                        in_addr_t sender) {
  if (account_error(target, packet, message[0], message[1], message[0] == ICMP_SOURCE_QUENCH)) {
    target->error_sender = sender;
  }
}

bool is_examined_error(uint8_t type) {
  return type == ICMP_DEST_UNREACHABLE || type == ICMP_SOURCE_QUENCH ||
         type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETER_PROBLEM;
}

// Fields past the received length hold whatever an earlier datagram left in
// the buffer; a message too short to carry the fields read does not concern
// the run.
void handle_echo_reply(const uint8_t* message, ssize_t message_length, in_addr_t sender) {
  if (message_length < ECHO_REPLY_FIELDS_END) return;
  if (load_net_u16(message + 4) != icmp_run.icmp_id) return;
  if (load_echo_nonce(message) != icmp_run.nonce) return;
  uint16_t packet = 0;
  ProbeTarget* target = unanswered_target_of(load_net_u16(message + 6), &packet);
  // Only the host itself answers for itself.
  if (target == nullptr || is_ipv6_target(target) || target->address.sin_addr.s_addr != sender)
    return;
  account_echo_reply(target, packet);
}

// An error counts when it quotes a request of this run, sent to the quoted
// destination, which is the target the sequence number belongs to.
void handle_icmp_error(const uint8_t* message, ssize_t message_length, in_addr_t sender) {
  if (message_length < QUOTED_DATAGRAM_OFFSET + MIN_IP_HEADER) return;
  const uint8_t* quoted_ip = message + QUOTED_DATAGRAM_OFFSET;
  const ssize_t quoted_header = 4 * (quoted_ip[0] & 0x0f);
  if ((quoted_ip[0] >> 4) != 4 || quoted_header < MIN_IP_HEADER) return;
  if (quoted_ip[9] != PROTOCOL_ICMP) return;
  const ssize_t request_offset = QUOTED_DATAGRAM_OFFSET + quoted_header;
  if (message_length < request_offset + 8) return;
  const uint8_t* quoted = message + request_offset;
  if (quoted[0] != ICMP_ECHO_REQUEST || load_net_u16(quoted + 4) != icmp_run.icmp_id) return;
  // Most senders quote the whole request; where the quote reaches the nonce,
  // it must be this executor's.
  if (message_length >= request_offset + static_cast<ssize_t>(ECHO_NONCE_END) &&
      load_echo_nonce(quoted) != icmp_run.nonce)
    return;
  uint16_t packet = 0;
  ProbeTarget* target = unanswered_target_of(load_net_u16(quoted + 6), &packet);
  if (target == nullptr || is_ipv6_target(target)) return;
  in_addr_t quoted_destination;
  std::memcpy(&quoted_destination, quoted_ip + 16, sizeof quoted_destination);
  if (quoted_destination != target->address.sin_addr.s_addr) return;
  account_icmp_error(message, target, packet, sender);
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

  if (message[0] == ICMP_ECHO_REPLY) {
    handle_echo_reply(message, message_length, sender);
  } else if (is_examined_error(message[0])) {
    handle_icmp_error(message, message_length, sender);
  }
}

void handle_message6(const uint8_t* message, ssize_t length, const in6_addr& sender) {
  if (length <= 0) return;
  Icmp6Answer answer;
  if (!read_icmp6_answer(message, static_cast<size_t>(length), ECHO_NONCE_OFFSET, &answer)) return;
  if (answer.identifier != icmp_run.icmp_id) return;
  if (answer.has_nonce && answer.nonce != icmp_run.nonce) return;
  uint16_t packet = 0;
  ProbeTarget* target = unanswered_target_of(answer.sequence, &packet);
  if (target == nullptr || !is_ipv6_target(target)) return;
  const in6_addr& host = target->address6.sin6_addr;
  if (answer.is_reply) {
    // Only the host itself answers for itself.
    if (IN6_ARE_ADDR_EQUAL(&sender, &host)) account_echo_reply(target, packet);
    return;
  }
  if (!IN6_ARE_ADDR_EQUAL(&answer.quoted_destination, &host)) return;
  // ICMPv6 has no source quench: every error gives its target up.
  if (account_error(target, packet, answer.type, answer.code, false))
    target->error_sender6 = sender;
}

namespace {

// When the datagram of `message` arrived, on the monotonic clock: the
// kernel's receive stamp (wall clock) taken back by its age, so replies that
// waited in the queue while the run was sending count from their arrival,
// not from when the collector got to them. 0 without a stamp, or with one
// from the future (the wall clock was set back since): the reader's time
// stands then.
uint64_t arrival_time(const msghdr& message) {
  for (const cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
       item = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(item))) {
    if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp;
    std::memcpy(&stamp, CMSG_DATA(item), sizeof stamp);
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    const uint64_t now = monotonic_us();
    const int64_t age_ns = (int64_t{wall.tv_sec} - stamp.tv_sec) * 1000000000 + (wall.tv_nsec - stamp.tv_nsec);
    if (age_ns < 0 || static_cast<uint64_t>(age_ns / 1000) > now) return 0;
    return now - static_cast<uint64_t>(age_ns / 1000);
  }
  return 0;
}

// One datagram off `sock` without waiting. Bytes received, 0 when nothing
// is queued, negative when recvfrom failed otherwise.
ssize_t receive_queued(int sock, MessageSender* sender) {
  sockaddr_in6 from{};  // room for either family's address
  iovec data{icmp_run.receive_buffer, RECEIVE_BUFFER_SIZE};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t received = recvmsg(sock, &message, MSG_DONTWAIT);
  if (received < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    note_socket_error(sock == icmp_run.sock6 ? AF_INET6 : AF_INET, errno);
    return received;
  }
  icmp_run.receive_time = arrival_time(message);
  if (from.sin6_family == AF_INET6) {
    sender->family = AF_INET6;
    sender->address6 = from.sin6_addr;
  } else {
    sockaddr_in from4;
    std::memcpy(&from4, &from, sizeof from4);
    sender->family = AF_INET;
    sender->address = from4.sin_addr.s_addr;
  }
  return received;
}

// Which socket is read first when both have something: they take turns, so
// a flood on one family never starves the other.
bool ipv6_first = false;

// Whatever is queued already, from either socket.
ssize_t receive_any_queued(int sock, int sock6, MessageSender* sender) {
  ipv6_first = !ipv6_first;
  const int order[2] = {ipv6_first ? sock6 : sock, ipv6_first ? sock : sock6};
  for (int each : order) {
    if (each < 0) continue;
    const ssize_t received = receive_queued(each, sender);
    if (received != 0) return received;
  }
  return 0;
}

}  // namespace

ssize_t recvfrom_wto(int sock, int sock6, long sec, long usec, MessageSender* sender) {
  // Most answers are queued by the time the collector looks: taking one
  // without waiting spares a poll per datagram.
  const ssize_t queued = receive_any_queued(sock, sock6, sender);
  if (queued != 0) return queued;
  // poll instead of select: a descriptor at or above FD_SETSIZE must not be
  // written past an fd_set. ppoll keeps the microsecond time-out. A socket of
  // -1 is left out by poll itself.
  pollfd watched[2] = {{sock, POLLIN, 0}, {sock6, POLLIN, 0}};
  const timespec timeout{sec, usec * 1000};
  const int ready = ppoll(watched, 2, &timeout, nullptr);
  if (ready < 0) {
    // A signal whose handler returned (none of the run's four: those never
    // return) cuts the wait short; that counts as a time-out, not a failure.
    if (errno == EINTR) return 0;
    append_output(1, "select() in recvfrom_wto");
  }
  if (ready == 0) return 0;
  // select fails on a descriptor that is not open; poll reports it per entry.
  if (watched[0].revents & POLLNVAL) note_socket_error(AF_INET, EBADF);
  if (watched[1].revents & POLLNVAL) note_socket_error(AF_INET6, EBADF);
  if ((watched[0].revents | watched[1].revents) & POLLNVAL)
    append_output(1, "select() in recvfrom_wto");
  return receive_any_queued(sock, sock6, sender);
}

int collect_replies(uint32_t wait_us) {
  if (wait_us == 0 || all_requests_accounted()) return 0;
  const uint64_t wait_start = monotonic_us();
  // Spread over the requests outstanding now, so the end checks below run at
  // least once per slice; fixed for the whole call.
  const uint32_t slice_us = wait_us / outstanding_requests();

  for (;;) {
    if (all_requests_accounted()) return 0;
    const uint64_t now = monotonic_us();
    if (now - wait_start >= wait_us) return 0;
    if (icmp_run.targets_down == icmp_run.target_count) evaluate_and_report(0);
    if (now - icmp_run.run_start >= icmp_run.deadline) evaluate_and_report(0);
    if (slice_us == 0) continue;

    MessageSender sender{};
    const ssize_t received =
        recvfrom_wto(icmp_run.sock, icmp_run.sock6, slice_us / 1000000, slice_us % 1000000, &sender);
    if (received == 0) continue;
    if (received < 0) return static_cast<int>(received);
    if (sender.family == AF_INET6) {
      handle_message6(icmp_run.receive_buffer, received, sender.address6);
    } else {
      handle_datagram(icmp_run.receive_buffer, received, sender.address);
    }
  }
}
