// SPDX-License-Identifier: Apache-2.0
#include "icmp/icmp6_answer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "icmp/wire6_test_support.h"

namespace {

in6_addr address(const char* text) {
  in6_addr result{};
  inet_pton(AF_INET6, text, &result);
  return result;
}

std::vector<uint8_t> cut(std::vector<uint8_t> message, size_t length) {
  message.resize(length);
  return message;
}

struct AnswerCase {
  std::string what;
  std::vector<uint8_t> message;
  bool concerns;  // read_icmp6_answer's result
  bool is_reply;
  uint16_t identifier;
  uint16_t sequence;
  bool has_nonce;
};

TEST(Icmp6Answer, RepliesAndErrorsAreReadAsFarAsTheyGo) {
  const uint32_t nonce = 0xa1b2c3d4;
  const std::vector<uint8_t> request = icmp6_echo(128, 0x1234, 7, nonce);
  const in6_addr target = address("2001:db8:2::2");
  const std::vector<AnswerCase> cases = {
      {"reply", icmp6_echo(129, 0x1234, 7, nonce), true, true, 0x1234, 7, true},
      {"reply ending with its nonce", icmp6_echo(129, 0x1234, 7, nonce, 22), true, true, 0x1234, 7,
       true},
      {"reply short of its nonce", icmp6_echo(129, 0x1234, 7, nonce, 21), false, true, 0, 0, false},
      {"header only", icmp6_echo(129, 0x1234, 7, nonce, 8), false, true, 0, 0, false},
      {"seven bytes", icmp6_echo(129, 0x1234, 7, nonce, 7), false, false, 0, 0, false},
      {"request", request, false, false, 0, 0, false},
      {"unreachable", icmp6_error(1, 3, request, target), true, false, 0x1234, 7, true},
      {"packet too big", icmp6_error(2, 0, request, target), true, false, 0x1234, 7, true},
      {"time exceeded", icmp6_error(3, 0, request, target), true, false, 0x1234, 7, true},
      {"parameter problem", icmp6_error(4, 0, request, target), true, false, 0x1234, 7, true},
      {"quote of the request's header only", cut(icmp6_error(1, 3, request, target), 56), true,
       false, 0x1234, 7, false},
      {"quote short of the request's header", cut(icmp6_error(1, 3, request, target), 55), false,
       false, 0, 0, false},
      {"quote of a reply", icmp6_error(1, 3, icmp6_echo(129, 0x1234, 7, nonce), target), false,
       false, 0, 0, false},
      {"extension header in the quote", icmp6_error(1, 3, request, target, 60), false, false, 0, 0,
       false},
      // A request sent in fragments: the first holds the ICMPv6 header.
      {"first fragment", icmp6_error(3, 0, behind_fragment_header(request), target, 44), true,
       false, 0x1234, 7, true},
      {"first fragment, reassembly time exceeded",
       icmp6_error(3, 1, behind_fragment_header(request), target, 44), true, false, 0x1234, 7, true},
      {"first fragment, quote of its header only",
       cut(icmp6_error(3, 0, behind_fragment_header(request), target, 44), 64), true, false, 0x1234,
       7, false},
      {"first fragment, quote short of the request's header",
       cut(icmp6_error(3, 0, behind_fragment_header(request), target, 44), 63), false, false, 0, 0,
       false},
      {"quote short of the Fragment header",
       cut(icmp6_error(3, 0, behind_fragment_header(request), target, 44), 55), false, false, 0, 0,
       false},
      {"later fragment", icmp6_error(3, 0, behind_fragment_header(request, 1448), target, 44),
       false, false, 0, 0, false},
      {"fragment of another protocol",
       icmp6_error(3, 0, behind_fragment_header(request, 0, IPPROTO_UDP), target, 44), false, false,
       0, 0, false},
      {"first fragment of a reply",
       icmp6_error(3, 0, behind_fragment_header(icmp6_echo(129, 0x1234, 7, nonce)), target, 44),
       false, false, 0, 0, false},
      {"redirect", icmp6_error(137, 0, request, target), false, false, 0, 0, false},
      {"neighbour advertisement", icmp6_error(136, 0, request, target), false, false, 0, 0, false},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    // An allocation of exactly the message's length: a read past it is a
    // sanitizer report.
    std::vector<uint8_t> exact(c.message);
    Icmp6Answer answer{};
    ASSERT_EQ(read_icmp6_answer(exact.data(), exact.size(), kTestNonceOffset, &answer), c.concerns);
    if (!c.concerns) continue;
    EXPECT_EQ(answer.is_reply, c.is_reply);
    EXPECT_EQ(answer.type, c.message[0]);
    EXPECT_EQ(answer.code, c.message[1]);
    EXPECT_EQ(answer.identifier, c.identifier);
    EXPECT_EQ(answer.sequence, c.sequence);
    EXPECT_EQ(answer.has_nonce, c.has_nonce);
    EXPECT_EQ(answer.nonce, c.has_nonce ? nonce : 0u);
    if (!c.is_reply) {
      EXPECT_EQ(std::memcmp(&answer.quoted_destination, &target, 16), 0);
    }
  }
}

}  // namespace
