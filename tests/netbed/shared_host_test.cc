// SPDX-License-Identifier: Apache-2.0
// The built-in check inside a long-running executor that shares its host:
// every answer is credited to the run, the host and the request that sent
// it, whatever earlier runs, other executors (even with the same identifier),
// duplicating hosts, clock steps or floods of replies do. Each case runs the
// real executor in the test bed and reads its verdict from the result file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netbed/bed_executor_support.h"
#include "netbed/net_bed_support.h"
#include "support/temp_dir.h"

namespace {

using namespace bed_address;
using std::chrono::milliseconds;

// Responder hosts of these tests, next to the standard ones.
constexpr const char* kVerySlow = "198.18.0.150";      // replies after 1500 ms
constexpr const char* kSlowRefusal = "198.18.0.151";   // port unreachable after 1300 ms
constexpr const char* kSlowButAlive = "198.18.0.152";  // replies after 800 ms

std::vector<std::string> rules() {
  std::vector<std::string> all = standard_responder_rules();
  all.push_back(std::string(kVerySlow) + "=r@1500");
  all.push_back(std::string(kSlowRefusal) + "=u@1300");
  all.push_back(std::string(kSlowButAlive) + "=r@800");
  return all;
}

class SharedHostRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetBed::unavailable_reason().empty()) {
      GTEST_SKIP() << "network test bed: " << NetBed::unavailable_reason();
    }
    ASSERT_TRUE(bed_.start(rules())) << bed_.error();
  }

  BedExecutor& add_executor(const BedExecutor::Options& options = {}) {
    executors_.push_back(std::make_unique<BedExecutor>(bed_, options));
    return *executors_.back();
  }

  // One built-in check on `executor`; its report, after checking that the
  // output is exactly one report.
  static IcmpReport report_of(BedExecutor& executor, const std::string& arguments,
                              ResultFile* kept = nullptr,
                              milliseconds limit = milliseconds(15000)) {
    ResultFile result;
    EXPECT_TRUE(executor.check(executor.check_icmp() + " " + arguments, result, limit))
        << "no result for: " << arguments;
    const std::string output = unescaped_output(result);
    IcmpReport report = parse_icmp_report(output);
    EXPECT_EQ(report.lines, 1) << output;
    EXPECT_EQ(report.bars, 1) << output;
    if (kept != nullptr) *kept = result;
    return report;
  }

  NetBed bed_;
  std::vector<std::unique_ptr<BedExecutor>> executors_;  // destroyed before the bed
};

std::string dead(const char* host) { return std::string(host) + ": rta nan, lost 100%"; }

// Echo requests the bed's client has sent so far (its namespace's counters),
// or -1 when they cannot be read.
long long out_echoes(const NetBed& bed) {
  std::string path = bed.netns_path(BedHost::client);  // /proc/PID/ns/net
  path.replace(path.rfind("ns/net"), 6, "net/snmp");
  std::ifstream snmp(path);
  std::string names, values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (names.rfind("Icmp: ", 0) != 0) continue;
    std::istringstream name_words(names), value_words(values);
    for (std::string name, value; name_words >> name && value_words >> value;) {
      if (name == "OutEchos") return std::stoll(value);
    }
  }
  return -1;
}

TEST_F(SharedHostRootTest, LateAnswersOfAnEarlierRunCountForNothing) {
  BedExecutor& fastprobe = add_executor();
  // Replies that arrive after their run was cut short by -t 1 come in while
  // the next run waits for a silent host: they are not its replies.
  report_of(fastprobe, std::string("-t 1 -n 5 -i 10 ") + kVerySlow);
  IcmpReport silent = report_of(fastprobe, std::string("-t 5 -n 5 -i 10 -c 500,80% ") + kSilent);
  EXPECT_EQ(silent.summaries, std::vector<std::string>{dead(kSilent)});
  EXPECT_EQ(silent.state, "CRITICAL");

  // An error about another host's request of an earlier run comes in before
  // a live host's reply: the live host stays up.
  report_of(fastprobe, std::string("-t 1 -n 1 ") + kSlowRefusal);
  IcmpReport alive = report_of(fastprobe, std::string("-t 5 -n 1 -w 1000,40% -c 2000,80% ") + kSlowButAlive);
  ASSERT_EQ(alive.summaries.size(), 1u);
  EXPECT_TRUE(matches_shape(alive.summaries[0], std::string(kSlowButAlive) + ": rta *.###ms, lost 0%"))
      << alive.summaries[0];
  EXPECT_EQ(alive.state, "OK");
}

TEST_F(SharedHostRootTest, ADuplicatingHostDoesNotStandInForASlowOne) {
  BedExecutor& fastprobe = add_executor();
  // Three replies to the duplicating host's one request would have made up
  // for the slow host's outstanding one; each host's own request is awaited.
  IcmpReport report = report_of(fastprobe, std::string("-n 1 -i 10 ") + kDuplicate + " " + kVeryLate);
  ASSERT_EQ(report.summaries.size(), 2u);
  EXPECT_TRUE(matches_shape(report.summaries[0], std::string(kDuplicate) + ": rta *.###ms, lost 0%"))
      << report.summaries[0];
  EXPECT_TRUE(matches_shape(report.summaries[1], std::string(kVeryLate) + ": rta *.###ms, lost 0%"))
      << report.summaries[1];
  EXPECT_GE(summary_rta_ms(report.summaries[1]), 300);
  // 300 ms: over the default warning limit of 200 ms, under the critical 500 ms.
  EXPECT_EQ(report.state, "WARNING");
}

TEST_F(SharedHostRootTest, WallClockStepLeavesRoundTripsAlone) {
  const std::string shim = std::string(TEST_PROGRAMS_DIR) + "/clock_step.so";
  if (access(shim.c_str(), R_OK) != 0) GTEST_SKIP() << "no clock_step.so (sanitizer build)";
  // The step comes once the run's first echo request has left (the client's
  // ICMP counters say so), inside a run of 15 requests 400 ms apart: however
  // late a crowded machine starts the run, the step falls inside it.
  TempDir scratch;
  const std::string step_file = scratch.file("step");
  BedExecutor::Options options;
  options.environment = {"LD_PRELOAD=" + shim, "FASTPROBE_CLOCK_STEP_FILE=" + step_file};
  BedExecutor& fastprobe = add_executor(options);
  const long long echoes_before = out_echoes(bed_);
  ASSERT_GE(echoes_before, 0) << "no ICMP counters for the client";
  ASSERT_TRUE(fastprobe.send_host_check(fastprobe.check_icmp() +
                                        " -t 15 -n 15 -i 400 -w 1000,40% -c 2000,80% " +
                                        kVeryLate));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out_echoes(bed_) <= echoes_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::ofstream(step_file) << "now\n";
  ResultFile stepped;
  ASSERT_TRUE(fastprobe.next_result(stepped, milliseconds(30000))) << "no result of the run";
  const std::string stepped_output = unescaped_output(stepped);
  IcmpReport during = parse_icmp_report(stepped_output);
  EXPECT_EQ(during.lines, 1) << stepped_output;
  // The result file's stamps are wall clock: the hour shows there.
  ASSERT_GT(check_duration_ms(stepped), 3000 * 1000LL) << "the clock did not step inside the run: " << stepped.content;
  ASSERT_EQ(during.summaries.size(), 1u);
  EXPECT_TRUE(matches_shape(during.summaries[0], std::string(kVeryLate) + ": rta *.###ms, lost 0%"))
      << during.summaries[0];
  EXPECT_LT(summary_rta_ms(during.summaries[0]), 1000) << during.summaries[0];
  EXPECT_EQ(during.state, "OK");
  // The next run starts and ends after the step.
  IcmpReport after = report_of(fastprobe, std::string("-n 3 -i 10 ") + kFast);
  ASSERT_EQ(after.summaries.size(), 1u);
  EXPECT_LT(summary_rta_ms(after.summaries[0]), 500) << after.summaries[0];
  EXPECT_EQ(after.state, "OK");
}

// The pid, inside its own PID namespace, of the only child of `parent`.
std::string namespace_pid_of_child(pid_t parent) {
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                         "/children");
  std::string child;
  children >> child;
  std::ifstream status("/proc/" + child + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("NSpid:", 0) == 0) return line.substr(line.find_last_of(" \t") + 1);
  }
  return "";
}

TEST_F(SharedHostRootTest, ExecutorsWithTheSamePidKeepTheirOwnReplies) {
  // Each executor is pid 1 of a PID namespace of its own, so both send with
  // identifier 1 on the same network.
  BedExecutor::Options options;
  options.wrapper = {find_system_program("unshare"), "--pid", "--fork", "--kill-child", "--mount-proc"};
  BedExecutor& first = add_executor(options);
  BedExecutor& second = add_executor(options);
  ASSERT_TRUE(first.send_host_check(first.check_icmp() + " -n 5 -i 50 -c 300,80% " + kSilent));
  ASSERT_TRUE(second.send_host_check(second.check_icmp() + " -n 5 -i 50 -c 300,80% " + kPrompt));
  EXPECT_EQ(namespace_pid_of_child(first.process().pid()), "1");
  EXPECT_EQ(namespace_pid_of_child(second.process().pid()), "1");
  ResultFile dead_result;
  ResultFile live_result;
  ASSERT_TRUE(first.next_result(dead_result, milliseconds(15000)));
  ASSERT_TRUE(second.next_result(live_result, milliseconds(15000)));
  IcmpReport dead_report = parse_icmp_report(unescaped_output(dead_result));
  IcmpReport live_report = parse_icmp_report(unescaped_output(live_result));
  EXPECT_EQ(dead_report.summaries, std::vector<std::string>{dead(kSilent)});
  ASSERT_EQ(live_report.summaries.size(), 1u);
  EXPECT_TRUE(matches_shape(live_report.summaries[0], std::string(kPrompt) + ": rta *.###ms, lost 0%"))
      << live_report.summaries[0];
}

TEST_F(SharedHostRootTest, BurstOfLargeRepliesFromManyTargetsToSeveralExecutors) {
  // 110 loopback addresses in their short form (127.N is 127.0.0.N), so the
  // command line stays within the request's limit; 20 requests of 4 KiB to
  // each, all at once, from three executors at the same time.
  std::string hosts;
  constexpr int kTargets = 110;
  for (int n = 1; n <= kTargets; ++n) hosts += " 127." + std::to_string(n);
  const std::string arguments = "-t 25 -i 0 -I 0 -n 20 -b 4000 -w 5000,40% -c 5000,80%" + hosts;
  constexpr int kExecutors = 3;
  std::vector<BedExecutor*> executors;
  for (int i = 0; i < kExecutors; ++i) executors.push_back(&add_executor());
  for (BedExecutor* executor : executors) {
    ASSERT_TRUE(executor->send_host_check(executor->check_icmp() + " " + arguments));
  }
  for (BedExecutor* executor : executors) {
    ResultFile result;
    ASSERT_TRUE(executor->next_result(result, milliseconds(40000)));
    IcmpReport report = parse_icmp_report(unescaped_output(result));
    ASSERT_EQ(report.summaries.size(), static_cast<size_t>(kTargets));
    int lossy = 0;
    for (const std::string& summary : report.summaries) {
      if (summary_loss(summary) != 0) ++lossy;
    }
    EXPECT_EQ(lossy, 0) << unescaped_output(result).substr(0, 600);
    EXPECT_EQ(report.state, "OK");
  }
}

TEST_F(SharedHostRootTest, SilentNameServerEndsTheRunWithinItsTimeOut) {
  // The executor sees a resolver configuration of its own, bind-mounted in a
  // mount namespace of its own, that names a host the router drops packets to.
  TempDir dir;
  const std::string resolver = dir.file("resolv.conf");
  std::ofstream(resolver) << "nameserver " << kBlackhole << "\noptions timeout:5 attempts:2\n";
  BedExecutor::Options options;
  options.wrapper = {find_system_program("unshare"), "--mount", "--propagation", "private",
                     find_system_program("sh"), "-c",
                     "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolver};
  BedExecutor& fastprobe = add_executor(options);
  ResultFile result;
  ASSERT_TRUE(fastprobe.check(fastprobe.check_icmp() + " -t 2 -n 1 quiet-name.test", result,
                              milliseconds(8000)))
      << "the run did not end within its time-out";
  EXPECT_EQ(unescaped_output(result), "Failed to resolve quiet-name.test");
  EXPECT_EQ(return_code(result), 3);
  EXPECT_LT(check_duration_ms(result), 3500);
  // -t after the name counts as well.
  ASSERT_TRUE(fastprobe.check(fastprobe.check_icmp() + " -H quiet-name.test -n 1 -t 1", result,
                              milliseconds(8000)));
  EXPECT_EQ(unescaped_output(result), "Failed to resolve quiet-name.test");
  EXPECT_LT(check_duration_ms(result), 2500);
  // The abandoned lookups left no process behind, and the executor goes on.
  std::ifstream children("/proc/" + std::to_string(fastprobe.process().pid()) + "/task/" +
                         std::to_string(fastprobe.process().pid()) + "/children");
  std::stringstream left;
  left << children.rdbuf();
  EXPECT_EQ(left.str(), "");
  IcmpReport next = report_of(fastprobe, std::string("-n 2 -i 10 ") + kFast);
  EXPECT_EQ(next.state, "OK");
}

}  // namespace
