// SPDX-License-Identifier: Apache-2.0
#include "icmp/reply_collector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/monotonic_clock.h"
#include "common/time_stamp.h"
#include "icmp/icmp_run.h"
#include "icmp/wire_test_support.h"

namespace {

constexpr uint16_t kId = 0x1234;
constexpr uint32_t kNonce = 0x5eed1e55;
const in_addr_t kRouter = inet_addr("198.51.100.254");
const in_addr_t kHost[3] = {inet_addr("203.0.113.10"), inet_addr("203.0.113.11"),
                            inet_addr("203.0.113.12")};

// Sequence number of packet `packet` of target `target` in a run whose first
// block starts at 0.
uint16_t seq(int target, int packet) { return collector_seq(target, packet); }

// Three targets with five packets sent to each, 15 requests outstanding, held
// by the fixture; only handle_datagram and the collector's early returns run
// here, neither of which ends a run, so no run is needed.
class ReplyCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_collector_run(targets_, table_, 3, kId, kNonce);
    for (int i = 0; i < 3; ++i) {
      targets_[i].address.sin_family = AF_INET;
      targets_[i].address.sin_addr.s_addr = kHost[i];
    }
  }
  void TearDown() override { icmp_run.target_table = nullptr; }

  void feed(const std::vector<uint8_t>& datagram, in_addr_t sender = kRouter) {
    handle_datagram(datagram.data(), static_cast<ssize_t>(datagram.size()), sender);
  }
  // A reply as target `from` sends it; the payload's wall-clock time is junk,
  // which must not matter.
  void feed_reply(uint16_t sequence, int from, uint16_t id = kId, uint32_t nonce = kNonce) {
    feed(ipv4_datagram(echo_reply_message(id, sequence, 12345, 678, 64, nonce)), kHost[from]);
  }
  uint32_t received_total() const {
    return targets_[0].received + targets_[1].received + targets_[2].received;
  }

  ProbeTarget targets_[3];
  ProbeTarget* table_[3];
};

TEST_F(ReplyCollector, EchoRepliesCountOnlyForTheRunTheHostAndARequestSent) {
  struct Case {
    const char* what;
    uint16_t id;
    uint32_t nonce;
    uint16_t sequence;
    int from;
    int target;  // -1: ignored
  } cases[] = {
      {"first of target 0", kId, kNonce, seq(0, 0), 0, 0},
      {"last of target 0", kId, kNonce, seq(0, 4), 0, 0},
      {"first of target 1", kId, kNonce, seq(1, 0), 1, 1},
      {"last sequence of the run", kId, kNonce, seq(2, 4), 2, 2},
      {"packet never sent", kId, kNonce, seq(0, 5), 0, -1},
      {"one block past the run", kId, kNonce, seq(3, 0), 0, -1},
      {"block of an earlier run", kId, kNonce, static_cast<uint16_t>(65519), 2, -1},
      {"outside every block", kId, kNonce, 0xffff, 0, -1},
      {"foreign identifier", kId + 1, kNonce, seq(0, 0), 0, -1},
      {"other executor's nonce", kId, kNonce + 1, seq(0, 0), 0, -1},
      {"another host's request", kId, kNonce, seq(0, 0), 1, -1},
  };
  for (const Case& c : cases) {
    SetUp();
    feed_reply(c.sequence, c.from, c.id, c.nonce);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(targets_[i].received, i == c.target ? 1u : 0u) << c.what;
    EXPECT_EQ(icmp_run.replies_received, c.target < 0 ? 0u : 1u) << c.what;
  }
}

TEST_F(ReplyCollector, ADuplicateReplyCountsOnce) {
  for (int copy = 0; copy < 3; ++copy) feed_reply(seq(1, 2), 1);
  EXPECT_EQ(targets_[1].received, 1u);
  EXPECT_EQ(icmp_run.replies_received, 1u);
  // An error about an answered request does not count either.
  feed(ipv4_datagram(icmp_error_message(3, 1, 8, kId, seq(1, 2), kHost[1])));
  EXPECT_EQ(icmp_run.icmp_errors_received, 0u);
  EXPECT_EQ(targets_[1].flags, 0);
}

TEST_F(ReplyCollector, EchoRequestsAreIgnored) {
  // Probing the local host shows the run its own requests.
  std::vector<uint8_t> request = echo_reply_message(kId, 0, 0, 0, 64, kNonce);
  request[0] = 8;
  feed(ipv4_datagram(request), kHost[0]);
  EXPECT_EQ(icmp_run.replies_received, 0u);
  EXPECT_EQ(icmp_run.icmp_errors_received, 0u);
  EXPECT_EQ(received_total(), 0u);
}

TEST_F(ReplyCollector, RoundTripsRunFromTheMonotonicSendTime) {
  ProbeTarget& target = targets_[1];
  target.sent_at[0] = monotonic_us() - 40000;
  feed_reply(seq(1, 0), 1);
  EXPECT_GE(target.rtt_sum, 40000u);
  EXPECT_LT(target.rtt_sum, 40000u + 5000000u);
  EXPECT_EQ(target.rtmax, static_cast<double>(target.rtt_sum));
  EXPECT_EQ(target.rtmin, static_cast<double>(target.rtt_sum));
  const uint64_t first = target.rtt_sum;

  target.sent_at[1] = monotonic_us() - 10000;
  feed_reply(seq(1, 1), 1);
  EXPECT_EQ(target.received, 2u);
  EXPECT_LT(target.rtmin, static_cast<double>(first));
  EXPECT_EQ(target.rtmax, static_cast<double>(first));
  EXPECT_EQ(target.rtt_sum, first + static_cast<uint64_t>(target.rtmin));

  // A send time after the receipt counts 0.
  target.sent_at[2] = monotonic_us() + 100000000;
  feed_reply(seq(1, 2), 1);
  EXPECT_EQ(target.received, 3u);
  EXPECT_EQ(target.rtmin, 0.0);
  EXPECT_EQ(target.rtmax, static_cast<double>(first));
}

// The kernel's arrival time ends the round trip where it lies between the
// send and the reading; otherwise (none, or the wall clock stepped between
// arrival and reading) the time of reading does.
TEST_F(ReplyCollector, KernelArrivalTimeEndsTheRoundTripWhenPlausible) {
  struct Case {
    const char* name;
    int64_t arrival_after_send;  // microseconds; 0 for no stamp
    bool counts_arrival;
  };
  const Case cases[] = {
      {"stamped 1234 us after the send", 1234, true},
      {"no stamp", 0, false},
      {"stamped before the send", -500, false},
      {"stamped after the reading", 1000000000, false},
  };
  int packet = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTarget& target = targets_[2];
    const uint64_t sent = monotonic_us() - 40000;
    target.sent_at[packet] = sent;
    const uint64_t before_sum = target.rtt_sum;
    icmp_run.receive_time = c.arrival_after_send == 0 ? 0 : sent + c.arrival_after_send;
    feed_reply(seq(2, packet), 2);
    const uint64_t round_trip = target.rtt_sum - before_sum;
    if (c.counts_arrival) {
      EXPECT_EQ(round_trip, static_cast<uint64_t>(c.arrival_after_send));
    } else {
      EXPECT_GE(round_trip, 40000u);
      EXPECT_LT(round_trip, 40000u + 5000000u);
    }
    ++packet;
  }
  icmp_run.receive_time = 0;
  EXPECT_EQ(targets_[2].received, 4u);
}

TEST_F(ReplyCollector, ZeroRoundTripFirstReplySetsOnlyTheMinimum) {
  targets_[0].sent_at[0] = monotonic_us() + 100000000;
  feed_reply(seq(0, 0), 0);
  EXPECT_EQ(targets_[0].rtmin, 0.0);
  EXPECT_EQ(targets_[0].rtmax, 0.0);
  EXPECT_EQ(targets_[0].rtt_sum, 0u);
}

TEST_F(ReplyCollector, RepliesForAGivenUpTargetStillCount) {
  targets_[2].flags = TARGET_GIVEN_UP;
  feed_reply(seq(2, 2), 2);
  EXPECT_EQ(targets_[2].received, 1u);
  EXPECT_EQ(icmp_run.replies_received, 1u);
}

TEST_F(ReplyCollector, ErrorsGiveTheTargetUpWithTypeCodeAndSender) {
  struct Case {
    uint8_t type;
    uint8_t code;
  } cases[] = {{3, 1}, {3, 13}, {3, 3}, {11, 0}, {12, 0}};
  for (const Case& c : cases) {
    SetUp();
    feed(ipv4_datagram(icmp_error_message(c.type, c.code, 8, kId, seq(1, 2), kHost[1])), kHost[1]);
    const ProbeTarget& target = targets_[1];
    EXPECT_TRUE(target.flags & TARGET_GIVEN_UP) << int(c.type);
    EXPECT_EQ(target.error_type, c.type);
    EXPECT_EQ(target.error_code, c.code);
    EXPECT_EQ(target.error_sender, kHost[1]);
    EXPECT_EQ(icmp_run.targets_down, 1);
    EXPECT_EQ(icmp_run.icmp_errors_received, 1u);
    EXPECT_EQ(targets_[0].flags | targets_[2].flags, 0);

    // A second error about it only counts.
    feed(ipv4_datagram(icmp_error_message(11, 1, 8, kId, seq(1, 3), kHost[1])), kRouter);
    EXPECT_EQ(icmp_run.icmp_errors_received, 2u);
    EXPECT_EQ(icmp_run.targets_down, 1);
    EXPECT_EQ(target.error_type, c.type);
    EXPECT_EQ(target.error_code, c.code);
    EXPECT_EQ(target.error_sender, kHost[1]);
  }
}

TEST_F(ReplyCollector, SourceQuenchBacksOffAndKeepsTheTarget) {
  icmp_run.target_interval = 3;
  feed(ipv4_datagram(icmp_error_message(4, 0, 8, kId, seq(0, 0), kHost[0])));
  EXPECT_EQ(icmp_run.packet_interval, 120000u);
  EXPECT_EQ(icmp_run.target_interval, 4u);
  feed(ipv4_datagram(icmp_error_message(4, 0, 8, kId, seq(0, 1), kHost[0])));
  EXPECT_EQ(icmp_run.packet_interval, 180000u);
  EXPECT_EQ(icmp_run.target_interval, 6u);
  EXPECT_EQ(targets_[0].flags, 0);
  EXPECT_EQ(targets_[0].error_type, 4);
  EXPECT_EQ(icmp_run.targets_down, 0);
  EXPECT_EQ(icmp_run.icmp_errors_received, 2u);

  SetUp();
  feed(ipv4_datagram(icmp_error_message(4, 0, 8, kId, seq(0, 0), kHost[0])));
  EXPECT_EQ(icmp_run.target_interval, 0u);

  // The product keeps its low 32 bits.
  SetUp();
  icmp_run.packet_interval = 0xffffffffu;
  feed(ipv4_datagram(icmp_error_message(4, 0, 8, kId, seq(0, 0), kHost[0])));
  EXPECT_EQ(icmp_run.packet_interval, static_cast<uint32_t>(0xffffffffull * 3 / 2));
}

TEST_F(ReplyCollector, ErrorsCountOnlyForTheRunAndTheQuotedDestination) {
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    bool counts;
  } cases[] = {
      {"8 bytes quoted", icmp_error_message(3, 1, 8, kId, seq(2, 0), kHost[2]), true},
      {"whole request quoted", icmp_error_quoting_all(3, 1, kId, seq(2, 0), kHost[2], kNonce), true},
      {"quoted header with options",
       icmp_error_quoting_all(3, 1, kId, seq(2, 0), kHost[2], kNonce, 7), true},
      {"quote cut before the nonce",
       icmp_error_quoting_all(3, 1, kId, seq(2, 0), kHost[2], kNonce + 1, 5, 21), true},
      {"other executor's nonce quoted",
       icmp_error_quoting_all(3, 1, kId, seq(2, 0), kHost[2], kNonce + 1), false},
      {"another host's destination", icmp_error_message(3, 1, 8, kId, seq(2, 0), kHost[1]), false},
      {"redirect", icmp_error_message(5, 1, 8, kId, seq(2, 0), kHost[2]), false},
      {"foreign identifier", icmp_error_message(3, 1, 8, kId + 1, seq(2, 0), kHost[2]), false},
      {"copied message not a request", icmp_error_message(3, 1, 0, kId, seq(2, 0), kHost[2]), false},
      {"packet never sent", icmp_error_message(3, 1, 8, kId, seq(2, 5), kHost[2]), false},
      {"sequence out of range", icmp_error_message(3, 1, 8, kId, seq(3, 0), kHost[2]), false},
      {"other type", icmp_error_message(13, 0, 8, kId, seq(2, 0), kHost[2]), false},
  };
  for (const Case& c : cases) {
    SetUp();
    feed(ipv4_datagram(c.message));
    EXPECT_EQ(icmp_run.icmp_errors_received, c.counts ? 1u : 0u) << c.what;
    EXPECT_EQ(icmp_run.targets_down, c.counts ? 1 : 0) << c.what;
    EXPECT_EQ(targets_[2].flags, c.counts ? TARGET_GIVEN_UP : 0) << c.what;
    EXPECT_EQ(icmp_run.packet_interval, 80000u) << c.what;
  }
}

// Fields beyond the received length are what an earlier datagram left in the
// buffer. A message that stops short of the fields it is judged by does not
// concern the run, even when the stale bytes would match.
TEST_F(ReplyCollector, BytesBeyondTheReceivedLengthAreNeverRead) {
  std::vector<uint8_t> reply = ipv4_datagram(echo_reply_message(kId, seq(0, 0), 0, 0, 64, kNonce));
  std::vector<uint8_t> error = ipv4_datagram(icmp_error_message(3, 1, 8, kId, seq(1, 0), kHost[1]));
  std::vector<uint8_t> long_header =
      ipv4_datagram(icmp_error_quoting_all(3, 1, kId, seq(1, 0), kHost[1], kNonce, 6));
  struct Case {
    const char* what;
    const std::vector<uint8_t>* datagram;
    ssize_t length;
    in_addr_t sender;
    bool counts;
  } cases[] = {
      {"reply without its send time", &reply, 20 + 8, kHost[0], false},
      {"reply cut inside the nonce", &reply, 20 + 21, kHost[0], false},
      {"reply up to its nonce", &reply, 20 + 22, kHost[0], true},
      {"error without the copied request", &error, 20 + 8 + 20, kRouter, false},
      {"error cut inside the copied header", &error, 20 + 35, kRouter, false},
      {"error with the whole copied header", &error, 20 + 36, kRouter, true},
      {"quoted options, request header cut", &long_header, 20 + 8 + 24 + 7, kRouter, false},
      {"quoted options, request header whole", &long_header, 20 + 8 + 24 + 8, kRouter, true},
  };
  for (const Case& c : cases) {
    SetUp();
    handle_datagram(c.datagram->data(), c.length, c.sender);
    EXPECT_EQ(icmp_run.replies_received + icmp_run.icmp_errors_received, c.counts ? 1u : 0u) << c.what;
  }
}

struct ShortDatagram {
  std::vector<uint8_t>* datagram;
  ssize_t length;
};

RunOutcome handle_in_a_run(std::vector<uint8_t>* datagram, ssize_t length) {
  static ShortDatagram input;
  input = ShortDatagram{datagram, length};
  return run_inside(
      [](void*) {
        handle_datagram(input.datagram->data(), input.length, inet_addr("198.51.100.7"));
      },
      nullptr);
}

TEST(ReplyCollectorLength, TooShortForAnIcmpHeaderEndsTheRun) {
  std::vector<uint8_t> twenty = ipv4_datagram(echo_reply_message(kId, 0, 0, 0));
  std::vector<uint8_t> twenty_four = ipv4_datagram(echo_reply_message(kId, 0, 0, 0), 6);
  struct Case {
    std::vector<uint8_t>* datagram;
    ssize_t length;
    const char* output;
  } cases[] = {
      {&twenty, 27, "received packet too short for ICMP (27 bytes, expected 84) from 198.51.100.7\n"},
      {&twenty, 1, "received packet too short for ICMP (1 bytes, expected 84) from 198.51.100.7\n"},
      {&twenty, 28, ""},
      {&twenty_four, 31, "received packet too short for ICMP (31 bytes, expected 88) from 198.51.100.7\n"},
      {&twenty_four, 32, ""},
  };
  for (const Case& c : cases) {
    const RunOutcome outcome = handle_in_a_run(c.datagram, c.length);
    EXPECT_EQ(outcome.output, c.output) << c.length;
    // A run whose body returns keeps return code 3 as well; the text decides.
    EXPECT_EQ(outcome.code, 3);
  }
}

// The collector's early return: a wait of 0, or nothing outstanding, returns
// before the socket is read or either run-ending check is made.
struct EarlyReturn {
  int sock;
  uint32_t wait_us;
  int result;
};
EarlyReturn early;

TEST(ReplyCollectorWait, ReturnsAtOnceWithoutReading) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  const char pending[] = "pending";
  ASSERT_EQ(send(pair[1], pending, sizeof pending, 0), static_cast<ssize_t>(sizeof pending));
  struct Case {
    const char* what;
    uint32_t wait_us;
    uint32_t sent;
    uint32_t replies;
  } cases[] = {
      {"wait 0, all down, deadline passed", 0, 3, 0},
      {"all accounted", 5000000, 3, 3},
      {"nothing sent", 5000000, 0, 0},
  };
  for (const Case& c : cases) {
    early = EarlyReturn{pair[0], c.wait_us, 99};
    static uint32_t sent;
    static uint32_t replies;
    sent = c.sent;
    replies = c.replies;
    const RunOutcome outcome = run_inside(
        [](void*) {
          icmp_run.target_count = 1;
          icmp_run.targets_down = 1;
          icmp_run.deadline = 0;
          icmp_run.run_start = monotonic_us() - 100000000;
          icmp_run.requests_sent = sent;
          icmp_run.replies_received = replies;
          icmp_run.sock = early.sock;
          early.result = collect_replies(early.wait_us);
          icmp_run.sock = -1;  // the test's to close
        },
        nullptr);
    EXPECT_EQ(outcome.output, "") << c.what;  // no report
    EXPECT_EQ(early.result, 0) << c.what;
    char buffer[16];
    EXPECT_EQ(recv(pair[0], buffer, sizeof buffer, MSG_DONTWAIT), static_cast<ssize_t>(sizeof pending))
        << c.what << ": the socket was read";
    ASSERT_EQ(send(pair[1], pending, sizeof pending, 0), static_cast<ssize_t>(sizeof pending));
  }
  close(pair[0]);
  close(pair[1]);
}

// A whole wait through a socket: a datagram socket pair stands in for the raw
// socket, the test queues crafted datagrams on its other end.
struct Waiting {
  ProbeTarget target;
  int sock;
  uint32_t wait_us;
  uint32_t requests_sent;
  uint32_t replies_received;
  int result;
};
Waiting waiting;

RunOutcome wait_in_a_run(int sock, uint32_t wait_us, uint32_t requests_sent = 1,
                         uint32_t replies_received = 0) {
  waiting = Waiting{};
  waiting.sock = sock;
  waiting.wait_us = wait_us;
  waiting.requests_sent = requests_sent;
  waiting.replies_received = replies_received;
  waiting.result = 99;
  return run_inside(
      [](void*) {
        waiting.target.rtmin = DBL_MAX;
        // Five requests sent to 0.0.0.0, the sender a socket pair reports.
        waiting.target.sent_mask = 0x1f;
        // The run frees its table however it ends.
        icmp_run.target_table = static_cast<ProbeTarget**>(calloc(1, sizeof(ProbeTarget*)));
        icmp_run.target_table[0] = &waiting.target;
        icmp_run.target_count = 1;
        icmp_run.packets = 5;
        icmp_run.icmp_id = kId;
        icmp_run.requests_sent = waiting.requests_sent;
        icmp_run.replies_received = waiting.replies_received;
        icmp_run.nonce = 0;
        icmp_run.sequence_base = 0;
        icmp_run.deadline = 60000000;
        icmp_run.run_start = monotonic_us();
        icmp_run.sock = waiting.sock;
        waiting.result = collect_replies(waiting.wait_us);
        icmp_run.sock = -1;  // the test's to close
      },
      nullptr);
}

class SocketPair {
 public:
  SocketPair() { socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends_); }
  ~SocketPair() {
    close(ends_[0]);
    close(ends_[1]);
  }
  int collector() const { return ends_[0]; }
  void queue(const std::vector<uint8_t>& datagram) {
    ASSERT_EQ(send(ends_[1], datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
  }

 private:
  int ends_[2] = {-1, -1};
};

TEST(ReplyCollectorWait, ReturnsOnceEveryRequestIsAccounted) {
  SocketPair pair;
  TimeStamp sent{};
  read_time_stamp(&sent);
  // Ignored messages first: the collector reads on past them.
  pair.queue(ipv4_datagram(icmp_error_message(5, 1, 8, kId, 0)));
  pair.queue(ipv4_datagram(echo_reply_message(kId + 1, 0, sent.sec, sent.usec)));
  pair.queue(ipv4_datagram(echo_reply_message(kId, 2, sent.sec, sent.usec)));
  const RunOutcome outcome = wait_in_a_run(pair.collector(), 5000000);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(waiting.result, 0);
  EXPECT_EQ(waiting.target.received, 1u);
}

TEST(ReplyCollectorWait, SocketBeyondTheSelectSetSize) {
  SocketPair pair;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int high = FD_SETSIZE + 476;
  if (limit.rlim_max <= static_cast<rlim_t>(high)) GTEST_SKIP() << "descriptor limit too low";
  const rlimit saved = limit;
  if (limit.rlim_cur <= static_cast<rlim_t>(high)) {
    limit.rlim_cur = high + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_EQ(dup3(pair.collector(), high, O_CLOEXEC), high);
  TimeStamp sent{};
  read_time_stamp(&sent);
  pair.queue(ipv4_datagram(echo_reply_message(kId, 0, sent.sec, sent.usec)));
  const RunOutcome outcome = wait_in_a_run(high, 5000000);
  close(high);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(waiting.target.received, 1u);
}

volatile sig_atomic_t user_signals = 0;

// A signal whose handler returns cuts the wait short; the run goes on.
TEST(ReplyCollectorWait, InterruptedWaitIsNotAFailure) {
  SocketPair pair;
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = [](int) { user_signals = user_signals + 1; };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  timer_t timer;
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGUSR1;
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
  itimerspec fire{};
  fire.it_value.tv_nsec = 30 * 1000 * 1000;
  user_signals = 0;
  ASSERT_EQ(timer_settime(timer, 0, &fire, nullptr), 0);
  const RunOutcome outcome = wait_in_a_run(pair.collector(), 300000);
  timer_delete(timer);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(user_signals, 1);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(waiting.result, 0);
}

// Duplicated replies left more answers than requests: the wait must still
// read the socket, or a late reply of another request would be lost.
TEST(ReplyCollectorWait, MoreAnswersThanRequestsStillReads) {
  SocketPair pair;
  TimeStamp sent{};
  read_time_stamp(&sent);
  pair.queue(ipv4_datagram(echo_reply_message(kId, 3, sent.sec, sent.usec)));
  const RunOutcome outcome = wait_in_a_run(pair.collector(), 200000, 2, 3);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(waiting.result, 0);
  EXPECT_EQ(waiting.target.received, 1u);
}

}  // namespace
