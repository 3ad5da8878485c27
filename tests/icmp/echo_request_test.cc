// SPDX-License-Identifier: Apache-2.0
#include "icmp/echo_request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "icmp/icmp_check.h"
#include "icmp/icmp_run.h"
#include "icmp/wire_test_support.h"

namespace {

// Reference ones'-complement sum, written independently of the sender: words
// taken big-endian, as RFC 1071 draws them.
uint16_t ones_complement_sum(const std::vector<uint8_t>& bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const uint32_t high = bytes[i];
    const uint32_t low = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    sum += (high << 8) | low;
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(sum);
}

std::vector<uint8_t> build(uint16_t size, uint16_t id, uint16_t sequence, TimeStamp time,
                           uint32_t nonce = 0) {
  std::vector<uint8_t> packet(size, 0xee);  // junk the builder must overwrite
  build_echo_request(packet.data(), size, id, sequence, time, nonce);
  return packet;
}

TEST(IcmpChecksum, StoredBytesMatchRfc1071) {
  struct Case {
    std::vector<uint8_t> data;
    uint8_t first;
    uint8_t second;
  } cases[] = {
      // The RFC 1071 example: sum ddf2, checksum 220d.
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x22, 0x0d},
      // An odd last byte counts as the high byte of a word, unsigned.
      {{0xff}, 0x00, 0xff},
      {{0x80, 0x00, 0x80}, 0xff, 0xfe},  // 8000 + 8000 carries into 0001
      {{}, 0xff, 0xff},
      // Carries fold back in.
      {{0xff, 0xff, 0xff, 0xff, 0x00, 0x01}, 0xff, 0xfe},
  };
  for (const Case& c : cases) {
    uint16_t checksum = icmp_checksum(c.data.data(), c.data.size());
    uint8_t bytes[2];
    std::memcpy(bytes, &checksum, 2);
    EXPECT_EQ(bytes[0], c.first) << "size " << c.data.size();
    EXPECT_EQ(bytes[1], c.second) << "size " << c.data.size();
  }
}

TEST(BuildEchoRequest, WorkedExampleBytes) {
  const std::vector<uint8_t> packet = build(64, 0x1234, 0, TimeStamp{0, 0});
  std::vector<uint8_t> expected(64, 0);
  const uint8_t head[] = {0x08, 0x00, 0xdb, 0xcb, 0x12, 0x34, 0x00, 0x00};
  std::memcpy(expected.data(), head, sizeof head);
  const uint16_t tag = 10;  // host order
  std::memcpy(expected.data() + 16, &tag, 2);
  EXPECT_EQ(packet, expected);
  if (htons(1) != 1) {
    EXPECT_EQ(packet[16], 0x0a);
    EXPECT_EQ(packet[17], 0x00);
  }
}

TEST(BuildEchoRequest, EverySizeSumsToAllOnes) {
  struct Case {
    uint16_t size;
    uint16_t id;
    uint16_t sequence;
    TimeStamp time;
  } cases[] = {
      {64, 0x1234, 0, {0, 0}},
      {64, 0xffff, 0xffff, {0x7fffffff, 999999}},
      {48, 1, 7, {1700000000, 123456}},
      {49, 0xabcd, 19, {1700000000, 999999}},  // data size 41: odd tail
      {63, 0x8080, 300, {-1, 0}},
      {65515, 4464, 65535, {1800000000, 500000}},
      {65514, 4464, 1, {1800000001, 1}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> packet = build(c.size, c.id, c.sequence, c.time);
    EXPECT_EQ(ones_complement_sum(packet), 0xffff) << "size " << c.size;
    EXPECT_EQ(packet[0], 8);
    EXPECT_EQ(packet[1], 0);
    EXPECT_EQ(packet[4] << 8 | packet[5], c.id);
    EXPECT_EQ(packet[6] << 8 | packet[7], c.sequence);
    int32_t sec;
    int32_t usec;
    uint16_t tag;
    std::memcpy(&sec, packet.data() + 8, 4);
    std::memcpy(&usec, packet.data() + 12, 4);
    std::memcpy(&tag, packet.data() + 16, 2);
    EXPECT_EQ(sec, c.time.sec);
    EXPECT_EQ(usec, c.time.usec);
    EXPECT_EQ(tag, 10);
    for (size_t i = 18; i < packet.size(); ++i) ASSERT_EQ(packet[i], 0) << "offset " << i;
  }
}

TEST(BuildEchoRequest, NonceFollowsThePayloadInNetworkOrder) {
  for (uint16_t size : {48, 49, 64, 65515}) {
    const std::vector<uint8_t> packet = build(size, 0x1234, 3, TimeStamp{1, 2}, 0x01020304);
    EXPECT_EQ(ones_complement_sum(packet), 0xffff) << "size " << size;
    EXPECT_EQ(packet[18], 1);
    EXPECT_EQ(packet[19], 2);
    EXPECT_EQ(packet[20], 3);
    EXPECT_EQ(packet[21], 4);
    EXPECT_EQ(load_echo_nonce(packet.data()), 0x01020304u);
    for (size_t i = 22; i < packet.size(); ++i) ASSERT_EQ(packet[i], 0) << "offset " << i;
  }
}

TEST(BuildEchoRequest, IdentifierFromLargeProcessIds) {
  struct Case {
    pid_t pid;
    uint16_t id;
    uint8_t high;
    uint8_t low;
  } cases[] = {{70000, 4464, 0x11, 0x70}, {65536, 0, 0, 0}, {4194303, 0xffff, 0xff, 0xff}, {1, 1, 0, 1}};
  for (const Case& c : cases) {
    const uint16_t id = icmp_identifier(c.pid);
    EXPECT_EQ(id, c.id) << c.pid;
    const std::vector<uint8_t> packet = build(64, id, 0, TimeStamp{0, 0});
    EXPECT_EQ(packet[4], c.high) << c.pid;
    EXPECT_EQ(packet[5], c.low) << c.pid;
  }
}

// A send the socket refuses uses the sequence number and counts nothing. An
// AF_UNIX datagram socket refuses the IPv4 destination.
TEST(SendEchoRequest, RefusedSendUsesSequenceButCountsNothing) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  icmp_run.packet_size = 64;
  icmp_run.icmp_id = 0x1234;
  icmp_run.requests_sent = 0;
  ProbeTarget target{};
  target.address.sin_family = AF_INET;
  target.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.next_seq = 65535;
  EXPECT_EQ(send_echo_request(pair[0], &target), -1);
  EXPECT_EQ(target.next_seq, 0);  // wrapped
  EXPECT_EQ(target.sent, 0u);
  EXPECT_EQ(icmp_run.requests_sent, 0u);
  close(pair[0]);
  close(pair[1]);
}

struct BogusSend {
  ProbeTarget target;
  int result;
};

TEST(SendEchoRequest, BogusSocketEndsTheRun) {
  static BogusSend send{};
  send.result = 99;
  const RunOutcome outcome = run_inside(
      [](void*) {
        icmp_run.packet_size = 64;
        send.result = send_echo_request(-1, &send.target);
      },
      nullptr);
  EXPECT_EQ(outcome.code, 3);
  EXPECT_EQ(outcome.output, "Attempt to send on bogus socket");
  EXPECT_EQ(send.result, 99);
}

// On loopback the requests can be watched on a second raw socket: the second
// target of five packets sends 5, 6, 7, 8, 9 in network order, whole.
TEST(SendEchoRequest, SequenceNumbersOnTheWireAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "raw ICMP sockets need root";
  const int sender = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  const int watcher = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(sender, 0);
  ASSERT_GE(watcher, 0);
  icmp_run.packet_size = 64;
  icmp_run.icmp_id = 0x4321;
  icmp_run.requests_sent = 0;
  ProbeTarget target{};
  target.address.sin_family = AF_INET;
  target.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.next_seq = 5;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(send_echo_request(sender, &target), 0);
  EXPECT_EQ(target.sent, 5u);
  EXPECT_EQ(icmp_run.requests_sent, 5u);
  EXPECT_EQ(target.next_seq, 10);

  std::vector<int> sequences;
  uint8_t buffer[4096];
  for (int reads = 0; reads < 50 && sequences.size() < 5; ++reads) {
    pollfd watched{watcher, POLLIN, 0};
    if (poll(&watched, 1, 1000) <= 0) break;
    const ssize_t n = recv(watcher, buffer, sizeof buffer, 0);
    if (n < 20) continue;
    const int hlen = 4 * (buffer[0] & 0x0f);
    const uint8_t* icmp = buffer + hlen;
    if (n - hlen != 64 || icmp[0] != 8 || (icmp[4] << 8 | icmp[5]) != 0x4321) continue;
    std::vector<uint8_t> message(icmp, icmp + 64);
    EXPECT_EQ(ones_complement_sum(message), 0xffff);
    sequences.push_back(icmp[6] << 8 | icmp[7]);
  }
  EXPECT_EQ(sequences, (std::vector<int>{5, 6, 7, 8, 9}));
  close(sender);
  close(watcher);
}

}  // namespace
