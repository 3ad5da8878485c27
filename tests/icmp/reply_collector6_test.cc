// SPDX-License-Identifier: Apache-2.0
// The collector's ICMPv6 side: which echo replies and errors count, for
// which target, in a run that mixes both families.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "common/monotonic_clock.h"
#include "icmp/echo_request.h"
#include "icmp/icmp_run.h"
#include "icmp/reply_collector.h"
#include "icmp/wire6_test_support.h"
#include "icmp/wire_test_support.h"

namespace {

constexpr uint16_t kId = 0x1234;
constexpr uint32_t kNonce = 0x5eed1e55;
static_assert(kTestNonceOffset == ECHO_NONCE_OFFSET);

in6_addr address6(const char* text) {
  in6_addr result{};
  inet_pton(AF_INET6, text, &result);
  return result;
}

const in6_addr kRouter = address6("2001:db8:1::1");
// Targets 0 and 1 are IPv6, target 2 is IPv4.
const in6_addr kHost6[2] = {address6("2001:db8:2::10"), address6("2001:db8:2::11")};
const in_addr_t kHost4 = inet_addr("203.0.113.12");

uint16_t seq(int target, int packet) { return collector_seq(target, packet); }

std::vector<uint8_t> cut(std::vector<uint8_t> message, size_t length) {
  message.resize(length);
  return message;
}

// Three targets with five packets sent to each; only the handlers run.
class ReplyCollector6 : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_collector_run(targets_, table_, 3, kId, kNonce);
    for (int i = 0; i < 2; ++i) {
      targets_[i].address6.sin6_family = AF_INET6;
      targets_[i].address6.sin6_addr = kHost6[i];
    }
    targets_[2].address.sin_family = AF_INET;
    targets_[2].address.sin_addr.s_addr = kHost4;
  }
  void TearDown() override { icmp_run.target_table = nullptr; }

  void feed(const std::vector<uint8_t>& message, const in6_addr& sender) {
    // An allocation of exactly the message's length: a read past it is a
    // sanitizer report.
    std::vector<uint8_t> exact(message);
    handle_message6(exact.data(), static_cast<ssize_t>(exact.size()), sender);
  }

  ProbeTarget targets_[3];
  ProbeTarget* table_[3];
};

TEST_F(ReplyCollector6, EchoRepliesCountOnlyForTheRunTheHostAndARequestSent) {
  struct Case {
    const char* what;
    uint16_t id;
    uint32_t nonce;
    uint16_t sequence;
    in6_addr from;
    int target;  // -1: ignored
  } cases[] = {
      {"first of target 0", kId, kNonce, seq(0, 0), kHost6[0], 0},
      {"last of target 1", kId, kNonce, seq(1, 4), kHost6[1], 1},
      {"packet never sent", kId, kNonce, seq(0, 5), kHost6[0], -1},
      {"one block past the run", kId, kNonce, seq(3, 0), kHost6[0], -1},
      {"foreign identifier", kId + 1, kNonce, seq(0, 0), kHost6[0], -1},
      {"other run's nonce", kId, kNonce + 1, seq(0, 0), kHost6[0], -1},
      {"another host's request", kId, kNonce, seq(0, 0), kHost6[1], -1},
      {"from another address", kId, kNonce, seq(1, 0), kRouter, -1},
      {"the IPv4 target's request", kId, kNonce, seq(2, 0), kHost6[0], -1},
  };
  for (const Case& c : cases) {
    SetUp();
    feed(icmp6_echo(129, c.id, c.sequence, c.nonce), c.from);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(targets_[i].received, i == c.target ? 1u : 0u) << c.what;
    EXPECT_EQ(icmp_run.replies_received, c.target < 0 ? 0u : 1u) << c.what;
  }
}

TEST_F(ReplyCollector6, ADuplicateReplyCountsOnceAndShortRepliesNever) {
  for (int copy = 0; copy < 3; ++copy) feed(icmp6_echo(129, kId, seq(1, 2), kNonce), kHost6[1]);
  EXPECT_EQ(targets_[1].received, 1u);
  for (size_t length : {0, 1, 7, 8, 21}) {
    feed(icmp6_echo(129, kId, seq(0, 1), kNonce, length), kHost6[0]);
  }
  EXPECT_EQ(targets_[0].received, 0u);
  EXPECT_EQ(icmp_run.replies_received, 1u);
}

TEST_F(ReplyCollector6, ErrorsGiveUpTheTargetTheQuotedRequestWentTo) {
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    int target;  // -1: ignored
  } cases[] = {
      {"no route", icmp6_error(1, 0, icmp6_echo(128, kId, seq(0, 1), kNonce), kHost6[0]), 0},
      {"packet too big", icmp6_error(2, 0, icmp6_echo(128, kId, seq(1, 1), kNonce), kHost6[1]), 1},
      {"hop limit", icmp6_error(3, 0, icmp6_echo(128, kId, seq(0, 2), kNonce), kHost6[0]), 0},
      // Type 4 is a parameter problem here, never a source quench.
      {"parameter problem", icmp6_error(4, 2, icmp6_echo(128, kId, seq(1, 0), kNonce), kHost6[1]),
       1},
      {"quote cut before the nonce",
       cut(icmp6_error(1, 3, icmp6_echo(128, kId, seq(0, 0), kNonce), kHost6[0]), 56), 0},
      {"other destination", icmp6_error(1, 3, icmp6_echo(128, kId, seq(0, 1), kNonce), kHost6[1]),
       -1},
      {"other run's nonce",
       icmp6_error(1, 3, icmp6_echo(128, kId, seq(0, 1), kNonce + 1), kHost6[0]), -1},
      {"foreign identifier",
       icmp6_error(1, 3, icmp6_echo(128, kId + 1, seq(0, 1), kNonce), kHost6[0]), -1},
      {"packet never sent", icmp6_error(1, 3, icmp6_echo(128, kId, seq(0, 7), kNonce), kHost6[0]),
       -1},
  };
  for (const Case& c : cases) {
    SetUp();
    feed(c.message, kRouter);
    for (int i = 0; i < 3; ++i) {
      const bool hit = i == c.target;
      EXPECT_EQ(bool(targets_[i].flags & TARGET_GIVEN_UP), hit) << c.what << " target " << i;
      if (hit) {
        EXPECT_EQ(targets_[i].error_type, c.message[0]) << c.what;
        EXPECT_EQ(targets_[i].error_code, c.message[1]) << c.what;
        EXPECT_EQ(std::memcmp(&targets_[i].error_sender6, &kRouter, 16), 0) << c.what;
      }
    }
    EXPECT_EQ(icmp_run.targets_down, c.target < 0 ? 0 : 1) << c.what;
    EXPECT_EQ(icmp_run.packet_interval, 80000u) << c.what;
  }
}

TEST_F(ReplyCollector6, AnIpv4AnswerNeverCountsForAnIpv6Target) {
  // Target 0's sequence number in an IPv4 reply from 0.0.0.0, the address an
  // IPv6 target's unused IPv4 field holds.
  const std::vector<uint8_t> reply =
      ipv4_datagram(echo_reply_message(kId, seq(0, 0), 0, 0, 64, kNonce));
  handle_datagram(reply.data(), static_cast<ssize_t>(reply.size()), INADDR_ANY);
  EXPECT_EQ(targets_[0].received, 0u);
  EXPECT_EQ(icmp_run.replies_received, 0u);
}

}  // namespace
