// SPDX-License-Identifier: Apache-2.0
// The network test bed on its own, checked with a small raw-socket probe:
// every kind of host it promises behaves as promised, and nothing of a bed
// outlives it, also when the process that built it is killed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "netbed/net_bed_support.h"

namespace {

using namespace bed_address;

class NetBedRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetBed::unavailable_reason().empty()) {
      GTEST_SKIP() << "network test bed: " << NetBed::unavailable_reason();
    }
    ASSERT_TRUE(bed_.start()) << bed_.error();
  }
  NetBed bed_;
};

struct ProbeLine {
  std::string kind;  // "type=T code=C from=SENDER id=ID seq=S"
  double rtt_ms;
};

std::vector<ProbeLine> parse_probe(const std::vector<std::string>& lines) {
  std::vector<ProbeLine> parsed;
  for (const std::string& line : lines) {
    size_t rtt = line.rfind(" rtt_ms=");
    if (line.rfind("type=", 0) == 0 && rtt != std::string::npos) {
      parsed.push_back({line.substr(0, rtt), std::atof(line.c_str() + rtt + 8)});
    } else {
      parsed.push_back({"unparsed: " + line, 0});
    }
  }
  return parsed;
}

std::vector<std::string> kinds(const std::vector<ProbeLine>& lines) {
  std::vector<std::string> result;
  for (const ProbeLine& line : lines) result.push_back(line.kind);
  return result;
}

struct HostCase {
  const char* address;
  std::vector<std::string> options;
  std::vector<std::string> expected;  // what arrives, in order
  double min_first_rtt_ms;            // delays only: a loaded machine may add to any
};

// A failing case names its host and options instead of its bytes.
void PrintTo(const HostCase& c, std::ostream* out) {
  *out << c.address;
  for (const std::string& option : c.options) *out << ' ' << option;
}

std::string reply(const char* from, int seq) {
  return "type=0 code=0 from=" + std::string(from) + " id=own seq=" + std::to_string(seq);
}
std::string error(int type, int code, const char* from, int seq, const char* id = "own") {
  return "type=" + std::to_string(type) + " code=" + std::to_string(code) + " from=" + from +
         " id=" + id + " seq=" + std::to_string(seq);
}

// Each probe waits 1.5 s after its last request (more for late hosts): long
// enough for a responder on a crowded machine, and nothing here arrives later.
const std::vector<HostCase> kHostCases = {
    {kLoopback, {}, {reply(kLoopback, 0)}, 0},
    {kFast, {}, {reply(kFast, 0)}, 0},
    {kFast3, {}, {reply(kFast3, 0)}, 0},
    {kPrompt, {}, {reply(kPrompt, 0)}, 0},
    {kLate, {"-w", "1500"}, {reply(kLate, 0)}, 100},
    {kVeryLate, {"-w", "1800"}, {reply(kVeryLate, 0)}, 300},
    {kLossy, {"-n", "5"}, {reply(kLossy, 0), reply(kLossy, 2), reply(kLossy, 4)}, 0},
    {kVeryLossy, {"-n", "5"}, {reply(kVeryLossy, 0)}, 0},
    {kSilent, {"-n", "2"}, {}, 0},
    {kBlackhole, {"-n", "2"}, {}, 0},
    {kQuench, {"-n", "2", "-i", "50"}, {error(4, 0, kQuench, 0), reply(kQuench, 1)}, 0},
    {kParameter, {}, {error(12, 0, kParameter, 0)}, 0},
    {kDuplicate, {}, {reply(kDuplicate, 0), reply(kDuplicate, 0), reply(kDuplicate, 0)}, 0},
    {kDuplicateLossy,
     {"-n", "2"},
     {reply(kDuplicateLossy, 0), reply(kDuplicateLossy, 0), reply(kDuplicateLossy, 0)},
     0},
    {kForeign,
     {},
     {"type=0 code=0 from=198.18.0.139 id=foreign seq=0", error(3, 1, kForeign, 0, "foreign")},
     0},
    {kRedirect, {}, {error(5, 1, kRedirect, 0), reply(kRedirect, 0)}, 0},
    {kPortUnreachable, {}, {error(3, 3, kPortUnreachable, 0)}, 0},
    {kUnreachable, {}, {error(3, 1, kRouter, 0)}, 0},
    {kProhibited, {}, {error(3, 13, kRouter, 0)}, 0},
    {kFast, {"-l", "1"}, {error(11, 0, kRouter, 0)}, 0},
};
namespace v6 {
namespace a6 = bed_address6;

std::string reply(const char* from, int seq) {
  return "type=129 code=0 from=" + std::string(from) + " id=own seq=" + std::to_string(seq);
}
std::string error(int type, int code, const char* from, int seq, const char* id = "own") {
  return ::error(type, code, from, seq, id);
}
const std::string kLargerThanTheSmallMtu = std::to_string(a6::kSmallMtuBytes);

// The same kinds of host over IPv6; ICMPv6 types: 1 destination unreachable,
// 2 packet too big, 3 time exceeded, 4 parameter problem, 129 echo reply.
const std::vector<HostCase> kHostCases = {
    {a6::kLoopback, {}, {reply(a6::kLoopback, 0)}, 0},
    {a6::kFast, {}, {reply(a6::kFast, 0)}, 0},
    {a6::kFast3, {}, {reply(a6::kFast3, 0)}, 0},
    {a6::kFast, {"-b", kLargerThanTheSmallMtu}, {reply(a6::kFast, 0)}, 0},
    {a6::kSmallMtu, {}, {reply(a6::kSmallMtu, 0)}, 0},
    {a6::kSmallMtu, {"-b", kLargerThanTheSmallMtu}, {error(2, 0, a6::kRouter, 0)}, 0},
    {a6::kPrompt, {}, {reply(a6::kPrompt, 0)}, 0},
    {a6::kSlow, {"-w", "1800"}, {reply(a6::kSlow, 0)}, 300},
    {a6::kVerySlow, {"-w", "2100"}, {reply(a6::kVerySlow, 0)}, 600},
    {a6::kLossy,
     {"-n", "5"},
     {reply(a6::kLossy, 0), reply(a6::kLossy, 2), reply(a6::kLossy, 4)},
     0},
    {a6::kVeryLossy, {"-n", "5"}, {reply(a6::kVeryLossy, 0)}, 0},
    {a6::kSilent, {"-n", "2"}, {}, 0},
    {a6::kBlackhole, {"-n", "2"}, {}, 0},
    {a6::kParameter, {}, {error(4, 0, a6::kParameter, 0)}, 0},
    {a6::kDuplicate,
     {},
     {reply(a6::kDuplicate, 0), reply(a6::kDuplicate, 0), reply(a6::kDuplicate, 0)},
     0},
    {a6::kForeign,
     {},
     {"type=129 code=0 from=" + std::string(a6::kForeign) + " id=foreign seq=0",
      error(1, 3, a6::kForeign, 0, "foreign")},
     0},
    {a6::kStray, {}, {reply(a6::kStraySource, 0)}, 0},
    {a6::kPortUnreachable, {}, {error(1, 4, a6::kPortUnreachable, 0)}, 0},
    {a6::kUnreachable, {}, {error(1, 0, a6::kRouter, 0)}, 0},
    {a6::kProhibited, {}, {error(1, 1, a6::kRouter, 0)}, 0},
    {a6::kFast, {"-l", "1"}, {error(3, 0, a6::kRouter, 0)}, 0},
};
}  // namespace v6

class EachHostAsRoot : public NetBedRootTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(EachHostAsRoot, BehavesAsPromised) {
  const HostCase& host = GetParam();
  std::vector<std::string> options = host.options;
  if (std::find(options.begin(), options.end(), "-w") == options.end()) {
    options.insert(options.end(), {"-w", "1500"});
  }
  std::vector<ProbeLine> lines = parse_probe(bed_.probe(host.address, options));
  EXPECT_EQ(kinds(lines), host.expected);
  if (!lines.empty() && !host.expected.empty()) {
    EXPECT_GE(lines[0].rtt_ms, host.min_first_rtt_ms);
  }
}

std::string host_case_name(const ::testing::TestParamInfo<HostCase>& info) {
  std::string name = info.param.address;
  for (const std::string& option : info.param.options) name += option;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Bed, EachHostAsRoot, ::testing::ValuesIn(kHostCases), host_case_name);
INSTANTIATE_TEST_SUITE_P(Bed6, EachHostAsRoot, ::testing::ValuesIn(v6::kHostCases), host_case_name);

TEST_F(NetBedRootTest, ClientReachesNothingOutsideTheBed) {
  // 192.0.2.0/24 is a network of this machine: the client has no route to it.
  CommandResult result =
      bed_.run(BedHost::client, {find_system_program("ip"), "route", "get", "192.0.2.1"}, 5000);
  EXPECT_TRUE(result.finished);
  EXPECT_NE(result.exit_code, 0) << result.output;
}

unsigned long long inode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// True when some process is still in the network namespace with `inode`.
bool namespace_in_use(unsigned long long inode) {
  DIR* proc = opendir("/proc");
  bool found = false;
  while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    found = found || inode_of("/proc/" + std::string(entry->d_name) + "/ns/net") == inode;
  }
  if (proc != nullptr) closedir(proc);
  return found;
}

std::vector<unsigned long long> bed_inodes(const NetBed& bed) {
  std::vector<unsigned long long> inodes;
  for (BedHost host : {BedHost::client, BedHost::router, BedHost::target, BedHost::responder}) {
    struct stat st {};
    fstat(bed.netns_fd(host), &st);
    inodes.push_back(st.st_ino);
  }
  return inodes;
}

std::string host_links() {
  return run_command({find_system_program("ip"), "-o", "link"}, -1, 5000).output;
}

TEST_F(NetBedRootTest, StopLeavesNoProcessNamespaceOrLink) {
  std::vector<unsigned long long> inodes = bed_inodes(bed_);
  // A long-lived program inside the client, like a plugin that outlived its
  // executor.
  ChildProcess sleeper;
  SpawnOptions options;
  options.netns_fd = bed_.netns_fd(BedHost::client);
  std::string error;
  ASSERT_TRUE(sleeper.start({find_system_program("sleep"), "30"}, options, error)) << error;
  std::string before = host_links();
  bed_.stop();
  EXPECT_TRUE(sleeper.wait_exit(2000));
  for (unsigned long long inode : inodes) EXPECT_FALSE(namespace_in_use(inode));
  EXPECT_EQ(host_links(), before);
  EXPECT_EQ(host_links().find("veth"), std::string::npos);
}

TEST(NetBedRootInterruption, KilledBuilderLeavesNothingBehind) {
  if (!NetBed::unavailable_reason().empty()) {
    GTEST_SKIP() << "network test bed: " << NetBed::unavailable_reason();
  }
  // A process builds a bed and is then killed outright, as an interrupted
  // test run would be; its namespaces and everything in them must go too.
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  pid_t builder = fork();
  ASSERT_GE(builder, 0);
  if (builder == 0) {
    NetBed bed;
    if (!bed.start()) _exit(1);
    std::vector<unsigned long long> inodes = bed_inodes(bed);
    (void)!write(report[1], inodes.data(), inodes.size() * sizeof inodes[0]);
    pause();
    _exit(0);
  }
  close(report[1]);
  std::vector<unsigned long long> inodes(4);
  ssize_t n = read(report[0], inodes.data(), inodes.size() * sizeof inodes[0]);
  close(report[0]);
  kill(builder, SIGKILL);
  int status = 0;
  for (int i = 0; i < 500 && waitpid(builder, &status, WNOHANG) == 0; ++i) usleep(10000);
  ASSERT_EQ(n, static_cast<ssize_t>(inodes.size() * sizeof inodes[0])) << "bed not built";
  // The holders die by their death signal right after the builder.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = true;
    for (unsigned long long inode : inodes) gone = gone && !namespace_in_use(inode);
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
