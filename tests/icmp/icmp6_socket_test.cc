// SPDX-License-Identifier: Apache-2.0
#include "icmp/icmp6_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "common/unique_fd.h"
#include "icmp/icmp6_error_text.h"
#include "icmp/receive_filter.h"
#include "icmp/receive_filter6.h"
#include "icmp/wire6_test_support.h"
#include "icmp/wire_test_support.h"

namespace {

constexpr uint32_t kNonce = 0x5eed1234;

long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint16_t sequence_of(const uint8_t* message, size_t length) {
  // Behind the quoted IPv6 header, or behind its Fragment header.
  const size_t quoted = length > 14 && message[14] == IPPROTO_FRAGMENT ? 56 : 48;
  const size_t at = message[0] == ICMP6_TYPE_ECHO_REPLY ? 6 : quoted + 6;
  if (length < at + 2) return 0xffff;
  return static_cast<uint16_t>(message[at] << 8 | message[at + 1]);
}

// Sequence numbers of what `sock` delivers within `limit_ms`, until `last`.
std::set<uint16_t> delivered(int sock, uint16_t last, int limit_ms) {
  std::set<uint16_t> sequences;
  const long long end = now_ms() + limit_ms;
  for (long long now = now_ms(); now < end && !sequences.count(last); now = now_ms()) {
    pollfd watched{sock, POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(end - now)) <= 0) continue;
    uint8_t buffer[4096];
    const ssize_t n = recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) sequences.insert(sequence_of(buffer, static_cast<size_t>(n)));
  }
  return sequences;
}

// The run's socket with its filter hears only its own answers. Everything is
// sent to ::1 by another raw socket; the kernel hands every ICMPv6 message
// for ::1 to every raw ICMPv6 socket, so what the run's socket gets is what
// its filters let through.
// Attaches one form of the run's filter; false when the kernel refuses it.
using AttachFilter6 = bool (*)(int sock, uint16_t icmp_id, uint32_t nonce, size_t nonce_offset);

bool attach_classic(int sock, uint16_t icmp_id, uint32_t nonce, size_t nonce_offset) {
  attach_receive_filter6(sock, icmp_id, nonce, nonce_offset);
  return true;
}

class Icmp6FilterRoot : public ::testing::TestWithParam<AttachFilter6> {};

INSTANTIATE_TEST_SUITE_P(Forms, Icmp6FilterRoot,
                         ::testing::Values(&attach_receive_program6, &attach_classic),
                         [](const ::testing::TestParamInfo<AttachFilter6>& info) {
                           return info.index == 0 ? "loaded_program" : "classic";
                         });

TEST_P(Icmp6FilterRoot, PassesOnlyTheRunsOwnAnswers) {
  if (!running_as_root()) GTEST_SKIP() << "raw ICMPv6 sockets need root";
  const uint16_t id = static_cast<uint16_t>(getpid() ^ 0x3c3c);
  const uint16_t other = static_cast<uint16_t>(id ^ 0x0101);
  UniqueFd sock(open_icmp6_socket());
  ASSERT_GE(sock.get(), 0);
  if (!GetParam()(sock.get(), id, kNonce, kTestNonceOffset))
    GTEST_SKIP() << "the kernel refuses this form of filter";
  // Other tests' messages that came before the filter was attached.
  discard_queued(sock.get());
  UniqueFd sender(socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
  ASSERT_GE(sender.get(), 0);

  struct Case {
    std::vector<uint8_t> message;
    bool passes;
  };
  const std::vector<Case> cases = {
      {icmp6_echo(129, id, 1, kNonce), true},
      {icmp6_echo(129, id, 2, kNonce ^ 1), false},  // another run of this executor
      {icmp6_echo(129, other, 3, kNonce), false},   // another executor
      {icmp6_error(1, 0, icmp6_echo(128, id, 4, kNonce)), true},
      {icmp6_error(2, 0, icmp6_echo(128, id, 5, kNonce)), true},
      {icmp6_error(3, 0, icmp6_echo(128, id, 6, kNonce)), true},
      {icmp6_error(4, 0, icmp6_echo(128, id, 7, kNonce)), true},
      {icmp6_error(1, 3, icmp6_echo(128, other, 8, kNonce)), false},
      {icmp6_error(1, 3, icmp6_echo(129, id, 9, kNonce)), false},  // quotes a reply
      {icmp6_error(1, 3, icmp6_echo(128, id, 10, kNonce), in6addr_loopback, 60),
       false},  // an extension header first
      // Requests sent in fragments: the first fragment's quote passes.
      {icmp6_error(3, 0, behind_fragment_header(icmp6_echo(128, id, 14, kNonce)),
                   in6addr_loopback, 44),
       true},
      {icmp6_error(3, 0, behind_fragment_header(icmp6_echo(128, other, 15, kNonce)),
                   in6addr_loopback, 44),
       false},
      {icmp6_error(3, 0, behind_fragment_header(icmp6_echo(128, id, 16, kNonce), 1448),
                   in6addr_loopback, 44),
       false},  // a later fragment: data where a request's header would be
      {icmp6_error(3, 0, behind_fragment_header(icmp6_echo(128, id, 17, kNonce), 0, IPPROTO_UDP),
                   in6addr_loopback, 44),
       false},
      {icmp6_error(135, 0, icmp6_echo(128, id, 11, kNonce)), false},  // neighbour solicitation
      {icmp6_error(5, 0, icmp6_echo(128, id, 12, kNonce)), false},    // not an error type
      {icmp6_echo(129, id, 13, kNonce), true},                        // the last one: the end mark
  };
  std::set<uint16_t> expected;
  for (const Case& c : cases) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    ASSERT_EQ(sendto(sender.get(), c.message.data(), c.message.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(c.message.size()));
    if (c.passes) expected.insert(sequence_of(c.message.data(), c.message.size()));
  }
  EXPECT_EQ(delivered(sock.get(), 13, 2000), expected);
}

// A real request to ::1: the kernel's reply arrives, the request itself
// (which every raw socket on the host sees) never does.
TEST(Icmp6Socket, LocalHostRequestNeverArrivesAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "raw ICMPv6 sockets need root";
  const uint16_t id = static_cast<uint16_t>(getpid() ^ 0x6c6c);
  UniqueFd sock(open_icmp6_socket());
  ASSERT_GE(sock.get(), 0);
  discard_queued(sock.get());
  const std::vector<uint8_t> request = icmp6_echo(128, id, 21, kNonce);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  ASSERT_EQ(sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to),
            static_cast<ssize_t>(request.size()));
  const long long end = now_ms() + 2000;
  bool replied = false;
  for (long long now = now_ms(); now < end && !replied; now = now_ms()) {
    pollfd watched{sock.get(), POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(end - now)) <= 0) continue;
    uint8_t buffer[4096];
    const ssize_t n = recv(sock.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 8) continue;
    EXPECT_NE(buffer[0], ICMP6_TYPE_ECHO_REQUEST);
    replied = buffer[0] == ICMP6_TYPE_ECHO_REPLY && (buffer[4] << 8 | buffer[5]) == id;
  }
  EXPECT_TRUE(replied) << "no echo reply from ::1 within 2 s";
}

}  // namespace
