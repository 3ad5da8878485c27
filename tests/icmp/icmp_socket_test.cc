// SPDX-License-Identifier: Apache-2.0
#include "icmp/icmp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "common/unique_fd.h"
#include "icmp/receive_filter.h"
#include "icmp/echo_request.h"
#include "icmp/wire_test_support.h"

namespace {

struct Received {
  uint8_t type;
  uint16_t id;
};

// Every datagram the socket delivers within `limit_ms`, until one of type 0
// with `id` has come.
std::vector<Received> receive_until_reply(int sock, uint16_t id, int limit_ms) {
  std::vector<Received> received;
  uint8_t buffer[4096];
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long spent_ms =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent_ms >= limit_ms) return received;
    pollfd watched{sock, POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(limit_ms - spent_ms)) <= 0) continue;
    const ssize_t n = recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) continue;
    const size_t header = static_cast<size_t>(buffer[0] & 0x0f) * 4;
    if (static_cast<size_t>(n) < header + 8) continue;
    const Received message{buffer[header],
                           static_cast<uint16_t>(buffer[header + 4] << 8 | buffer[header + 5])};
    received.push_back(message);
    if (message.type == 0 && message.id == id) return received;
  }
}

// Probing the local host, the socket would also get the copy of each request
// on its way out; the run ignores it, so it must not cost a wake-up. The reply
// is the first datagram of the run's identifier that arrives.
TEST(IcmpSocket, LocalHostRequestNeverArrivesAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "raw ICMP sockets need root";
  UniqueFd sock(open_icmp_socket());
  ASSERT_GE(sock.get(), 0);
  // Other tests' pings that came before the type filter was set.
  discard_queued(sock.get());
  const uint16_t id = static_cast<uint16_t>(getpid() ^ 0x6b6b);
  uint8_t request[64];
  build_echo_request(request, sizeof request, id, 7, TimeStamp{0, 0}, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      sendto(sock.get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(sizeof request));

  const std::vector<Received> received = receive_until_reply(sock.get(), id, 2000);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().type, 0) << "no echo reply within 2 s";
  for (const Received& message : received) {
    EXPECT_TRUE(message.type == 0 || message.type == 3 || message.type == 4 || message.type == 11 ||
                message.type == 12)
        << "type " << int{message.type} << " delivered";
  }
}

}  // namespace
