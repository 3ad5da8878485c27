// SPDX-License-Identifier: Apache-2.0
#include "icmp/receive_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "icmp/echo_request.h"
#include "icmp/icmp_socket.h"
#include "icmp/wire_test_support.h"

namespace {

TEST(ReceiveQueue, SizedFromPacketsHostsAndSizeWithinItsBounds) {
  struct Case {
    uint16_t packets;
    uint16_t targets;
    uint16_t packet_size;
    int bytes;
  } cases[] = {
      {5, 1, 64, RECEIVE_QUEUE_MIN},
      {20, 123, 4008, 20 * 123 * (2 * (4008 + 60) + 1024)},
      {20, 126, 65515, RECEIVE_QUEUE_MAX},
      {0, 0, 64, RECEIVE_QUEUE_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(receive_queue_bytes(c.packets, c.targets, c.packet_size), c.bytes)
        << c.packets << " x " << c.targets << " x " << c.packet_size;
  }
}

// Sends echo requests to the local host and returns the sequence numbers of
// the replies that pass the filter within `limit_ms`.
std::vector<uint16_t> replies_through_filter(int sock, uint16_t id, int limit_ms) {
  std::vector<uint16_t> sequences;
  uint8_t buffer[4096];
  for (int waited = 0; waited < limit_ms; waited += 50) {
    pollfd watched{sock, POLLIN, 0};
    if (poll(&watched, 1, 50) <= 0) continue;
    const ssize_t n = recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 28) continue;
    const size_t header = static_cast<size_t>(buffer[0] & 0x0f) * 4;
    if (buffer[header] == 0 && (buffer[header + 4] << 8 | buffer[header + 5]) == id) {
      sequences.push_back(static_cast<uint16_t>(buffer[header + 6] << 8 | buffer[header + 7]));
    }
  }
  return sequences;
}

// Both forms of the filter, each on a socket of its own.
using Attach = bool (*)(int, uint16_t, uint32_t);
class ReceiveFilterRoot : public ::testing::TestWithParam<Attach> {};

TEST_P(ReceiveFilterRoot, PassesOnlyRepliesWithTheRunsIdentifierAndNonce) {
  if (!running_as_root()) GTEST_SKIP() << "raw ICMP sockets need root";
  UniqueFd sock(open_icmp_socket());
  ASSERT_GE(sock.get(), 0);
  const uint16_t id = static_cast<uint16_t>(getpid() ^ 0x5a5a);
  // Top bit set: compared as 32 bits. The process id in it keeps two of
  // these tests running at once (whose identifiers may differ by one) from
  // passing each other's replies.
  const uint32_t nonce = 0xfeed0000u | (static_cast<uint32_t>(getpid()) & 0xffffu);
  if (!GetParam()(sock.get(), id, nonce)) GTEST_SKIP() << "the kernel refuses this form of filter";
  // Other tests' replies that came before the filter was attached.
  discard_queued(sock.get());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Sequence 1: this run's; 2: another nonce; 3: another identifier (its
  // reply is not ours anyway); 4: this run's again.
  const struct {
    uint16_t id;
    uint32_t nonce;
    uint16_t sequence;
  } requests[] = {{id, nonce, 1}, {id, nonce ^ 1, 2}, {static_cast<uint16_t>(id ^ 0x8000), nonce, 3},
                  {id, nonce, 4}};
  for (const auto& r : requests) {
    uint8_t request[64];
    build_echo_request(request, sizeof request, r.id, r.sequence, TimeStamp{0, 0}, r.nonce);
    ASSERT_EQ(sendto(sock.get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof request));
  }
  EXPECT_EQ(replies_through_filter(sock.get(), id, 500), (std::vector<uint16_t>{1, 4}));
}

INSTANTIATE_TEST_SUITE_P(Forms, ReceiveFilterRoot,
                         ::testing::Values(attach_receive_program, attach_classic_receive_filter),
                         [](const ::testing::TestParamInfo<Attach>& info) {
                           return info.index == 0 ? "loaded_program" : "classic";
                         });

}  // namespace
