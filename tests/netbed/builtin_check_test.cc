// SPDX-License-Identifier: Apache-2.0
// The built-in ICMP check end to end: fastprobe runs as root inside the test
// bed's client namespace, gets its requests over standard input like from the
// core, and every verdict is read back from the result file it writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "netbed/bed_executor_support.h"
#include "netbed/builtin_check_fixture.h"
#include "netbed/net_bed_support.h"
#include "support/other_user.h"
#include "support/process_probe.h"

namespace {

using namespace bed_address;
using std::chrono::milliseconds;

class BuiltinCheckRootTest : public BuiltinCheckFixture {};

TEST_F(BuiltinCheckRootTest, FastHostsAreOkInTheExactShape) {
  for (const char* host : {kLoopback, kFast, kPrompt}) {
    SCOPED_TRACE(host);
    ResultFile result = run_builtin(kRoomyLimits + std::string("-n 3 -i 10 ") + host);
    EXPECT_EQ(return_code(result), 0);
    EXPECT_TRUE(matches_shape(unescaped_output(result), with_host(kSingleOk, host)))
        << unescaped_output(result);
    EXPECT_EQ(result_field(result.content, "host_name"), "netbed-host");
    EXPECT_EQ(result_field(result.content, "service_description"), "");
    EXPECT_EQ(result_field(result.content, "check_type"), "0");
  }
  // Several targets: one summary each, in order, and labelled performance data.
  ResultFile result =
      run_builtin(kRoomyLimits + std::string("-n 2 -i 10 -H ") + kFast2 + " " + kLoopback +
                  " -H " + kFast3);
  std::string expected;
  for (const char* host : {kFast2, kFast3, kLoopback}) {
    if (!expected.empty()) expected += " :: ";
    expected += std::string(host) + ": rta *.###ms, lost 0%";
  }
  expected += "|";
  for (const char* host : {kFast2, kFast3, kLoopback}) {
    expected += with_host(
        "@rta=*.###ms;5000.000;5000.000;0; @pl=0%;40;80;; @rtmax=*.###ms;;;; @rtmin=*.###ms;;;; ",
        host);
  }
  EXPECT_EQ(return_code(result), 0);
  EXPECT_TRUE(matches_shape(unescaped_output(result), "OK - " + expected + "\n"))
      << unescaped_output(result);
}

TEST_F(BuiltinCheckRootTest, RoundTripAndLossSetTheState) {
  // Each state rests only on what load cannot undo: a host's delay (a round
  // trip is never shorter) and its loss pattern. The late host (100 ms)
  // crosses a 50 ms warning limit but no critical one a machine can reach;
  // the very late one (300 ms) crosses 250 ms, its second request sent 2 s
  // later so the run's deadline leaves seconds for the replies. Loss 40%
  // reaches the warning limit, 80% the critical one; a 1 s round-trip limit
  // keeps the lossy run's deadline short. Short critical limits elsewhere.
  const std::string limits = " -w 60,40% -c 250,80% -i 10 ";
  const std::vector<StateCase> cases = {
      {"-n 2 -i 10 " + std::string(kRoomyLimits) + kPrompt, "OK", 0, 0, 0},
      {"-n 2 -i 10 -w 50,40% -c 5000,80% " + std::string(kLate), "WARNING", 1, 0, 100},
      {"-n 2 -i 2000 -w 50,40% -c 250,80% " + std::string(kVeryLate), "CRITICAL", 2, 0, 300},
      {"-n 5 -i 10 -w 1000,40% -c 1000,80% " + std::string(kLossy), "WARNING", 1, 40, 0},
      {"-n 5" + limits + kVeryLossy, "CRITICAL", 2, 80, 0},
      {"-n 2" + limits + kSilent, "CRITICAL", 2, 100, -1},
      {"-n 2" + limits + kBlackhole, "CRITICAL", 2, 100, -1},
  };
  expect_states(cases);
}

TEST_F(BuiltinCheckRootTest, MinimumOfLiveHostsSetsTheState) {
  // One host within the limits, one over the warning limit (2000 ms against
  // 1000 ms and 6000 ms: no load makes the prompt host that slow), one given
  // up by a parameter problem: CRITICAL on its own; -m picks OK, WARNING or
  // leaves CRITICAL by how many hosts are alive.
  const std::string hosts = std::string(" -w 1000,40% -c 6000,80% -n 1 -i 10 ") + kPrompt + " " +
                            kSlowest + " " + kParameter;
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 2}, {"-m 0", 0}, {"-m 1", 0}, {"-m 2", 1}, {"-m 3", 2}, {"-m -1", 2},
  };
  const char* names[] = {"OK", "WARNING", "CRITICAL"};
  for (const auto& [option, code] : cases) {
    SCOPED_TRACE(option);
    int returned = -1;
    IcmpReport report = report_of(option + hosts, &returned);
    EXPECT_EQ(returned, code);
    EXPECT_EQ(report.state, names[code]);
    EXPECT_EQ(report.summaries.size(), 3u);
  }
}

TEST_F(BuiltinCheckRootTest, IcmpErrorsGiveTargetsUpWithTheirSender) {
  const char kGivenUp[] =
      "CRITICAL - %|rta=0.000ms;200.000;500.000;0; pl=100%;40;80;; rtmax=0.000ms;;;; "
      "rtmin=0.000ms;;;; \n";
  struct ErrorCase {
    std::string arguments;
    const char* host;
    std::string summary_tail;
  };
  const std::string router = kRouter;
  const std::vector<ErrorCase> cases = {
      {"-n 3 -i 10", kUnreachable, "Host unreachable @ " + router},
      {"-n 3 -i 10", kProhibited, "Prohibited by filter (firewall) @ " + router},
      {"-n 3 -i 10 -l 1", kFast, "Time to live exceeded in transit @ " + router},
      {"-n 3 -i 10", kParameter,
       "Bad IP header (required option absent) @ " + std::string(kParameter)},
      {"-n 3 -i 10", kPortUnreachable,
       "Port unreachable (firewall?) @ " + std::string(kPortUnreachable)},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.host);
    ResultFile result = run_builtin(c.arguments + " " + c.host);
    std::string expected = kGivenUp;
    expected.replace(expected.find('%'), 1,
                     std::string(c.host) + ": " + c.summary_tail + ". rta nan, lost 100%");
    // '#' and '*' are not in these texts, so the shape is the exact text.
    EXPECT_EQ(unescaped_output(result), expected);
    EXPECT_EQ(return_code(result), 2);
    // Every target down ends the run at once, long before its deadline (2 s).
    EXPECT_LT(check_duration_ms(result), 1500);
  }
  // Given up next to hosts that answer: they are still probed. Sent from a
  // client address of its own, whose budget of router errors is untouched.
  int code = -1;
  IcmpReport report = report_of(
      std::string("-s 198.51.100.3 -n 3 -i 10 ") + kFast + " " + kUnreachable + " " + kRedirect,
      &code);
  ASSERT_EQ(report.summaries.size(), 3u);
  EXPECT_EQ(summary_loss(report.summaries[0]), 0);
  EXPECT_EQ(report.summaries[1],
            std::string(kUnreachable) + ": Host unreachable @ " + router + ". rta nan, lost 100%");
  EXPECT_EQ(summary_loss(report.summaries[2]), 0);
  EXPECT_EQ(report.state, "CRITICAL");
  EXPECT_EQ(code, 2);
}

TEST_F(BuiltinCheckRootTest, SourceQuenchSlowsTheRunDownWithoutGivingUp) {
  // The quench host answers every second request and sends a source quench
  // for the others; a silent host keeps every pause at its full length.
  // Pauses of 2 x 100 ms grow by half at each quench, so the deadline
  // (1.11 s) comes before the fifth pass: 4 requests, 2 replies, lost 50%.
  // Without the back-off the fifth pass would start at 800 ms (lost 60%);
  // a quench that gave the host up would leave it with no reply at all.
  IcmpReport report = report_of(std::string("-n 5 -i 100 -c 10,95% ") + kQuench + " " + kBlackhole);
  ASSERT_EQ(report.summaries.size(), 2u);
  EXPECT_TRUE(matches_shape(report.summaries[0], std::string(kQuench) + ": rta *.###ms, lost 50%"))
      << report.summaries[0];
  EXPECT_EQ(report.summaries[1], std::string(kBlackhole) + ": rta nan, lost 100%");
}

TEST_F(BuiltinCheckRootTest, DuplicatesKeepTheLossWithinZeroToHundred) {
  for (const char* host : {kDuplicate, kDuplicateLossy}) {
    SCOPED_TRACE(host);
    int code = -1;
    IcmpReport report = report_of(std::string("-n 3 -i 10 -c 100,80% ") + host, &code);
    ASSERT_EQ(report.summaries.size(), 1u);
    EXPECT_GT(summary_rta_ms(report.summaries[0]), 0) << report.summaries[0];
    long loss = summary_loss(report.summaries[0]);
    EXPECT_GE(loss, 0) << report.summaries[0];
    EXPECT_LE(loss, 100) << report.summaries[0];
    EXPECT_NE(report.perfdata.find("pl=" + std::to_string(loss) + "%;"), std::string::npos)
        << report.perfdata;
    EXPECT_GE(code, 0);
    EXPECT_LE(code, 2);
  }
}

TEST_F(BuiltinCheckRootTest, ForeignIdentifiersAndRedirectsAreIgnored) {
  // A reply and an error that carry another identifier count for nothing.
  int code = -1;
  IcmpReport report = report_of(std::string("-n 2 -i 10 -c 100,80% ") + kForeign, &code);
  ASSERT_EQ(report.summaries.size(), 1u);
  EXPECT_EQ(report.summaries[0], std::string(kForeign) + ": rta nan, lost 100%");
  EXPECT_EQ(code, 2);
  // A redirect about each request, then the reply: the host is simply up.
  ResultFile result = run_builtin(kRoomyLimits + std::string("-n 2 -i 10 ") + kRedirect);
  EXPECT_EQ(return_code(result), 0);
  EXPECT_TRUE(matches_shape(unescaped_output(result), with_host(kSingleOk, kRedirect)))
      << unescaped_output(result);
}

TEST_F(BuiltinCheckRootTest, TimeOutGivesOneReportAndPluginTimeOutsStillWork) {
  BedExecutor& fastprobe = executor({.host_timeout = "1", .service_timeout = "1"});
  // Deadline 3.4 s, time-out 1 s: the alarm ends the run with its report.
  long long duration = 0;
  IcmpReport report = report_of(std::string("-t 1 -n 5 ") + kBlackhole, nullptr, &duration);
  EXPECT_EQ(report.state, "CRITICAL");
  EXPECT_EQ(report.summaries,
            std::vector<std::string>{std::string(kBlackhole) + ": rta nan, lost 100%"});
  EXPECT_GE(duration, 900);
  EXPECT_LT(duration, 2500);
  // The executor's own alarm handling is back: a plugin past the host
  // time-out of 1 s is killed.
  ResultFile result;
  ASSERT_TRUE(fastprobe.check(find_system_program("sleep") + " 5", result));
  EXPECT_EQ(unescaped_output(result), "(Check Timed Out After 1 Seconds)\n");
  EXPECT_EQ(return_code(result), 3);
  EXPECT_LT(check_duration_ms(result), 3000);
}

TEST_F(BuiltinCheckRootTest, SigtermDuringARunGivesOneReportAndTheExecutorGoesOn) {
  BedExecutor& fastprobe = executor();
  ASSERT_TRUE(fastprobe.send_host_check(fastprobe.check_icmp() + " -n 5 " + kBlackhole));
  // Once the run waits for replies its schedule has begun; from then on
  // SIGTERM belongs to the run. Deadline 3.4 s.
  ASSERT_TRUE(wait_until_in_system_call(fastprobe.process().pid(), SYS_ppoll, milliseconds(3000)));
  ASSERT_EQ(kill(fastprobe.process().pid(), SIGTERM), 0);
  ResultFile result;
  ASSERT_TRUE(fastprobe.next_result(result, milliseconds(3000)));
  IcmpReport report = parse_icmp_report(unescaped_output(result));
  EXPECT_EQ(report.lines, 1);
  EXPECT_EQ(report.state, "CRITICAL");
  EXPECT_LT(check_duration_ms(result), 2000);
  // Still serving: the next request gets its own result.
  ResultFile next;
  ASSERT_TRUE(fastprobe.check(fastprobe.check_icmp() + " -n 2 -i 10 " + kFast, next));
  EXPECT_EQ(return_code(next), 0);
  EXPECT_EQ(fastprobe.results_seen(), 2u);
  fastprobe.process().close_input();
  std::optional<int> status = fastprobe.process().wait_exit(milliseconds(5000));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(BuiltinCheckRootTest, UnprivilegedExecutorRunsTheSameLineAsAPlugin) {
  if (std::string why = unreachable_by(65534, 65534, {FASTPROBE_BINARY}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  BedExecutor& fastprobe = executor({.unprivileged = true});
  ResultFile result;
  ASSERT_TRUE(fastprobe.check(fastprobe.check_icmp() + " -n 2 " + kFast, result));
  // There is no plugin at that path: the command cannot be run.
  EXPECT_EQ(return_code(result), 127);
  EXPECT_EQ(unescaped_output(result), "(No output returned from plugin)\n");
  EXPECT_EQ(result.uid, 65534u);
}

}  // namespace
