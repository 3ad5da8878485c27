// SPDX-License-Identifier: Apache-2.0
#include "icmp/icmp_options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "icmp/icmp_check.h"
#include "icmp/icmp_run.h"
#include "icmp/probe_schedule.h"
#include "icmp/wire_test_support.h"

namespace {

// What the run state held after the options and hosts were read; copied out
// inside the run, since the run releases its targets when it ends.
struct Settings {
  Threshold warn;
  Threshold crit;
  uint16_t packets;
  uint32_t packet_interval;
  uint32_t target_interval;
  uint32_t timeout;
  uint16_t packet_size;
  uint16_t packet_size6;
  uint8_t ttl;
  int32_t min_hosts_alive;
  uint16_t icmp_id;
  uint16_t target_count;
  char names[8][64];
};

struct Prepared {
  int argc;
  char** argv;
  Settings settings;
};
Prepared prepared;

void snapshot_settings(Settings* out) {
  std::memset(out, 0, sizeof *out);
  out->warn = icmp_run.warn;
  out->crit = icmp_run.crit;
  out->packets = icmp_run.packets;
  out->packet_interval = icmp_run.packet_interval;
  out->target_interval = icmp_run.target_interval;
  out->timeout = icmp_run.timeout;
  out->packet_size = icmp_run.packet_size;
  out->packet_size6 = icmp_run.packet_size6;
  out->ttl = icmp_run.ttl;
  out->min_hosts_alive = icmp_run.min_hosts_alive;
  out->icmp_id = icmp_run.icmp_id;
  out->target_count = icmp_run.target_count;
  int i = 0;
  for (ProbeTarget* t = icmp_run.target_head; t != nullptr && i < 8; t = t->next, ++i)
    std::strncpy(out->names[i], t->name, sizeof out->names[i] - 1);
}

// Reads the options and hosts of `words` (after a plugin path) as a run does,
// up to the point where probing would begin.
RunOutcome prepare(const std::vector<std::string>& words, int sock = -1) {
  std::vector<std::string> line{"/opt/probe/check_icmp"};
  line.insert(line.end(), words.begin(), words.end());
  ArgumentVector vector(line);
  prepared.argc = vector.argc();
  prepared.argv = vector.argv();
  std::memset(&prepared.settings, 0xa5, sizeof prepared.settings);
  RunOutcome outcome = run_inside(
      [](void*) {
        prepare_icmp_run(prepared.argc, prepared.argv);
        snapshot_settings(&prepared.settings);
      },
      nullptr, sock);
  return outcome;
}


TEST(IcmpOptions, DefaultsOfARun) {
  const RunOutcome outcome = prepare({"10.0.0.1"});
  EXPECT_EQ(outcome.output, "");
  const Settings& s = prepared.settings;
  EXPECT_EQ(s.warn.rta, 200000u);
  EXPECT_EQ(s.warn.pl, 40);
  EXPECT_EQ(s.crit.rta, 500000u);
  EXPECT_EQ(s.crit.pl, 80);
  EXPECT_EQ(s.packets, 5);
  EXPECT_EQ(s.packet_interval, 80000u);
  EXPECT_EQ(s.target_interval, 0u);
  EXPECT_EQ(s.timeout, 10u);
  EXPECT_EQ(s.packet_size, 64);
  EXPECT_EQ(s.ttl, 0);
  EXPECT_EQ(s.min_hosts_alive, -1);
  EXPECT_EQ(s.icmp_id, static_cast<uint16_t>(getpid() & 0xffff));
}

TEST(IcmpOptions, NumbersAndTheirEdges) {
  struct Case {
    std::vector<std::string> words;
    uint32_t Settings::*field32;
    uint16_t Settings::*field16;
    uint64_t expected;
  } cases[] = {
      {{"-b", "39"}, nullptr, &Settings::packet_size, 64},
      {{"-b", "40"}, nullptr, &Settings::packet_size, 48},
      {{"-b", "65507"}, nullptr, &Settings::packet_size, 65515},
      {{"-b", "65508"}, nullptr, &Settings::packet_size, 64},
      {{"-b", "-1"}, nullptr, &Settings::packet_size, 64},
      {{"-b", "0x30"}, nullptr, &Settings::packet_size, 56},
      {{"-b41"}, nullptr, &Settings::packet_size, 49},
      // IPv6 requests go up to a whole IPv6 payload; IPv4 ones keep theirs.
      {{"-b", "39"}, nullptr, &Settings::packet_size6, 64},
      {{"-b", "40"}, nullptr, &Settings::packet_size6, 48},
      {{"-b", "65507"}, nullptr, &Settings::packet_size6, 65515},
      {{"-b", "65508"}, nullptr, &Settings::packet_size6, 65516},
      {{"-b", "65527"}, nullptr, &Settings::packet_size6, 65535},
      {{"-b", "65527"}, nullptr, &Settings::packet_size, 64},
      {{"-b", "65528"}, nullptr, &Settings::packet_size6, 64},
      {{"-n", "70000"}, nullptr, &Settings::packets, 4464},
      {{"-p", "0x10"}, nullptr, &Settings::packets, 16},
      {{"-n", "010"}, nullptr, &Settings::packets, 8},
      {{"-n", "0"}, nullptr, &Settings::packets, 0},
      {{"-n", "3x"}, nullptr, &Settings::packets, 3},
      {{"-t", "0"}, &Settings::timeout, nullptr, 10},
      {{"-t", "7"}, &Settings::timeout, nullptr, 7},
      {{"-t", "4294967296"}, &Settings::timeout, nullptr, 10},
      {{"-i", "1.5"}, &Settings::packet_interval, nullptr, 1500},
      {{"-I", "2s"}, &Settings::target_interval, nullptr, 2000000},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    words.push_back("10.0.0.1");
    const RunOutcome outcome = prepare(words);
    EXPECT_EQ(outcome.output, "") << c.words[0];
    const uint64_t got = c.field32 ? prepared.settings.*c.field32 : prepared.settings.*c.field16;
    EXPECT_EQ(got, c.expected) << c.words[0] << " " << c.words.back();
  }
}

TEST(IcmpOptions, LowBitsAndSignedValues) {
  struct Case {
    std::vector<std::string> words;
    int ttl;
    int32_t min_hosts_alive;
  } cases[] = {
      {{"-l", "300"}, 44, -1},
      {{"-l", "1"}, 1, -1},
      {{"-m", "-2"}, 0, -2},
      {{"-m", "-1"}, 0, -1},
      {{"-m", "3"}, 0, 3},
      {{"-m", "4294967295"}, 0, -1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    words.push_back("10.0.0.1");
    prepare(words);
    EXPECT_EQ(prepared.settings.ttl, c.ttl) << c.words[1];
    EXPECT_EQ(prepared.settings.min_hosts_alive, c.min_hosts_alive) << c.words[1];
  }
}

TEST(IcmpOptions, Thresholds) {
  prepare({"-w", "100,20%", "-c", "300,150%", "10.0.0.1"});
  EXPECT_EQ(prepared.settings.warn.rta, 100000u);
  EXPECT_EQ(prepared.settings.warn.pl, 20);
  EXPECT_EQ(prepared.settings.crit.rta, 300000u);
  EXPECT_EQ(prepared.settings.crit.pl, 100);
}

std::vector<std::string> target_names() {
  std::vector<std::string> names;
  for (int i = 0; i < prepared.settings.target_count && i < 8; ++i) names.push_back(prepared.settings.names[i]);
  return names;
}

TEST(IcmpOptions, HostsAndOptionsInAnyOrder) {
  using Names = std::vector<std::string>;
  struct Case {
    std::vector<std::string> words;
    Names targets;
  } cases[] = {
      {{"-H", "10.0.0.1", "-H", "10.0.0.1"}, {"10.0.0.1"}},
      {{"--", "-H", "10.0.0.1"}, {"10.0.0.1"}},
      {{"10.0.0.2", "--", "10.0.0.3", "-H", "10.0.0.1"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {{"10.0.0.2", "-w", "100,20%", "-H", "10.0.0.1", "10.0.0.3"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {{"-x", "10.0.0.1"}, {"10.0.0.1"}},  // unknown option skipped
      {{"10.0.0.1", "-w"}, {"10.0.0.1"}},  // value missing at the end
      {{"10.0.0.1", "-H", "10.0.0.1", "0x0a000001"}, {"10.0.0.1"}},
  };
  for (const Case& c : cases) {
    const RunOutcome outcome = prepare(c.words);
    EXPECT_EQ(outcome.output, "") << c.words[0];
    EXPECT_EQ(target_names(), c.targets) << c.words[0] << " ... " << c.words.back();
  }
}

TEST(IcmpOptions, NoHostsToCheck) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {"0.0.0.0"}, {"-w", "100,20%"}, {"--"}}) {
    const RunOutcome outcome = prepare(words);
    EXPECT_EQ(outcome.output, "No hosts to check");
    EXPECT_EQ(outcome.code, 3);
  }
}

TEST(IcmpOptions, PosixlyCorrectIsRemovedForGood) {
  ASSERT_EQ(setenv("POSIXLY_CORRECT", "1", 1), 0);
  // Would stop at the first host if the variable were still in force.
  prepare({"10.0.0.2", "-H", "10.0.0.1"});
  EXPECT_EQ(target_names(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(std::getenv("POSIXLY_CORRECT"), nullptr);
}

TEST(IcmpOptions, TwoRunsInARowAreIndependent) {
  prepare({"-i", "5", "-I", "3", "-n", "2", "-b", "100", "10.0.0.1", "10.0.0.2", "10.0.0.3"});
  EXPECT_EQ(prepared.settings.packets, 2);
  EXPECT_EQ(prepared.settings.target_count, 3);
  prepare({"-n", "3", "10.0.0.5"});
  const Settings& s = prepared.settings;
  EXPECT_EQ(s.packets, 3);
  EXPECT_EQ(s.packet_interval, 80000u);
  EXPECT_EQ(s.target_interval, 0u);
  EXPECT_EQ(s.packet_size, 64);
  EXPECT_EQ(target_names(), (std::vector<std::string>{"10.0.0.5"}));
}

TEST(IcmpOptions, SourceAddressWithoutASocket) {
  struct Case {
    std::vector<std::string> words;
    const char* output;
  } cases[] = {
      {{"-s", "127.0.0.1", "10.0.0.1"}, "Cannot bind to IP address 127.0.0.1"},
      {{"-s", "no-such-if0", "10.0.0.1"}, "Cannot determine IP address of interface no-such-if0"},
  };
  for (const Case& c : cases) {
    const RunOutcome outcome = prepare(c.words);
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(outcome.code, 3);
  }
}

TEST(IcmpOptions, SourceAddressOnARawSocketAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "raw ICMP sockets need root";
  struct Case {
    std::vector<std::string> words;
    const char* output;
  } cases[] = {
      {{"-s", "127.0.0.1", "127.0.0.1"}, ""},
      {{"-s", "lo", "127.0.0.1"}, ""},
      // A long name is cut to 15 characters for the lookup, named whole in the message.
      {{"-s", "lo-is-not-this-long", "127.0.0.1"},
       "Cannot determine IP address of interface lo-is-not-this-long"},
      {{"-s", "127.0.0.1", "-s", "127.0.0.1", "127.0.0.1"}, "Cannot bind to IP address 127.0.0.1"},
      {{"-s", "lo", "-s", "127.0.0.1", "127.0.0.1"}, "Cannot bind to IP address 127.0.0.1"},
  };
  for (const Case& c : cases) {
    const int sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    ASSERT_GE(sock, 0);
    const RunOutcome outcome = prepare(c.words, sock);
    EXPECT_EQ(outcome.output, c.output) << c.words[1];
  }
}

// The limits are checked once probing starts, after every host was read.
TEST(IcmpOptions, LimitsEndTheRunWhenProbingStarts) {
  struct Case {
    std::vector<std::string> words;
    const char* output;
  } cases[] = {
      {{"-n", "70000", "10.0.0.1"}, "packets is > 20 (4464)"},
      {{"-n", "21", "10.0.0.1"}, "packets is > 20 (21)"},
      {{"-m", "-2", "10.0.0.1"}, "minimum alive hosts is negative (-2)"},
      {{"10.0.0.1", "no-such-host.invalid"}, "Failed to resolve no-such-host.invalid"},
  };
  for (const Case& c : cases) {
    const RunOutcome outcome = check(c.words);
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(outcome.code, 3);
  }
}

}  // namespace
