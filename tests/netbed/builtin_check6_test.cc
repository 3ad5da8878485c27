// SPDX-License-Identifier: Apache-2.0
// The built-in ICMP check over IPv6, end to end: fastprobe runs as root in
// the test bed's client namespace and probes the bed's IPv6 hosts, alone and
// next to IPv4 ones; every verdict is read back from the result file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "netbed/bed_executor_support.h"
#include "netbed/builtin_check_fixture.h"
#include "netbed/net_bed_support.h"
#include "support/temp_dir.h"

namespace {

namespace a4 = bed_address;
namespace a6 = bed_address6;

class BuiltinCheck6RootTest : public BuiltinCheckFixture {};

const char kSummaryOk[] = "@: rta *.###ms, lost 0%";
const char kPerfdataOk[] =
    "@rta=*.###ms;5000.000;5000.000;0; @pl=0%;40;80;; @rtmax=*.###ms;;;; @rtmin=*.###ms;;;; ";

TEST_F(BuiltinCheck6RootTest, Ipv6HostsAreOkInTheExactShape) {
  // ::1 on the client's own loopback, the kernel echo behind the router, the
  // responder's prompt host, and a host written in a long form: its name is
  // kept as written.
  for (const char* host : {a6::kLoopback, a6::kFast, a6::kPrompt, "2001:db8:2:0:0:0:0:4"}) {
    SCOPED_TRACE(host);
    ResultFile result = run_builtin(kRoomyLimits + std::string("-n 3 -i 10 ") + host);
    EXPECT_EQ(return_code(result), 0);
    EXPECT_TRUE(matches_shape(unescaped_output(result), with_host(kSingleOk, host)))
        << unescaped_output(result);
  }
}

TEST_F(BuiltinCheck6RootTest, OneRunMixesBothFamilies) {
  // -H hosts first, then the plain arguments, each in their order; the same
  // schedule, limits and report for both families.
  const std::vector<const char*> order = {a6::kFast2,    a4::kFast2,  a6::kLoopback,
                                          a4::kLoopback, a6::kPrompt, a4::kPrompt};
  ResultFile result =
      run_builtin(kRoomyLimits + std::string("-n 3 -i 10 -H ") + a6::kFast2 + " -H " + a4::kFast2 + " " +
                  a6::kLoopback + " " + a4::kLoopback + " " + a6::kPrompt + " " + a4::kPrompt);
  std::string expected = "OK - ";
  for (const char* host : order) {
    if (host != order.front()) expected += " :: ";
    expected += with_host(kSummaryOk, host);
  }
  expected += "|";
  for (const char* host : order) expected += with_host(kPerfdataOk, host);
  EXPECT_EQ(return_code(result), 0);
  EXPECT_TRUE(matches_shape(unescaped_output(result), expected + "\n")) << unescaped_output(result);
}

TEST_F(BuiltinCheck6RootTest, RoundTripAndLossSetTheState) {
  // As over IPv4, each state rests only on a host's delay and loss pattern:
  // the slow host (300 ms) crosses a 200 ms warning limit and no reachable
  // critical one, the very slow one (600 ms) crosses 500 ms with seconds of
  // deadline to spare; loss 40% warns, 80% is critical.
  const std::string limits = " -w 200,40% -c 500,80% -i 10 ";
  const std::vector<StateCase> cases = {
      {"-n 2 -i 10 " + std::string(kRoomyLimits) + a6::kPrompt, "OK", 0, 0, 0},
      {"-n 2 -i 10 -w 200,40% -c 5000,80% " + std::string(a6::kSlow), "WARNING", 1, 0, 300},
      {"-n 2 -i 2000 -w 200,40% -c 500,80% " + std::string(a6::kVerySlow), "CRITICAL", 2, 0, 600},
      {"-n 5 -i 10 -w 1000,40% -c 1000,80% " + std::string(a6::kLossy), "WARNING", 1, 40, 0},
      {"-n 5" + limits + a6::kVeryLossy, "CRITICAL", 2, 80, 0},
      {"-n 2" + limits + a6::kSilent, "CRITICAL", 2, 100, -1},
      {"-n 2" + limits + a6::kBlackhole, "CRITICAL", 2, 100, -1},
  };
  expect_states(cases);
}

TEST_F(BuiltinCheck6RootTest, Icmp6ErrorsGiveTargetsUpWithTheirSender) {
  struct ErrorCase {
    std::string options;
    const char* host;
    std::string summary_tail;
  };
  const std::string router = a6::kRouter;
  // A request larger than the 1280-byte link: 1300 bytes of data.
  const std::vector<ErrorCase> cases = {
      {"", a6::kUnreachable, "Net unreachable @ " + router},
      {"", a6::kProhibited, "Prohibited by filter (firewall) @ " + router},
      {"-l 1", a6::kFast, "Time to live exceeded in transit @ " + router},
      {"-b 1300", a6::kSmallMtu, "Fragmentation needed @ " + router},
      {"", a6::kParameter, "Erroneous header field @ " + std::string(a6::kParameter)},
      {"", a6::kPortUnreachable,
       "Port unreachable (firewall?) @ " + std::string(a6::kPortUnreachable)},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.host);
    ResultFile result = run_builtin("-n 3 -i 10 " + c.options + " " + c.host);
    EXPECT_EQ(unescaped_output(result),
              "CRITICAL - " + std::string(c.host) + ": " + c.summary_tail +
                  ". rta nan, lost 100%|rta=0.000ms;200.000;500.000;0; pl=100%;40;80;; "
                  "rtmax=0.000ms;;;; rtmin=0.000ms;;;; \n");
    EXPECT_EQ(return_code(result), 2);
    // Every target down ends the run at once, long before its deadline (2 s).
    EXPECT_LT(check_duration_ms(result), 1500);
  }
  // The same host answers requests that fit the small link.
  ResultFile result = run_builtin(std::string("-n 2 -i 10 -b 1000 ") + a6::kSmallMtu);
  EXPECT_EQ(return_code(result), 0) << unescaped_output(result);
}

// A request larger than the link goes out in fragments, and an error about
// it quotes the first one: behind a Fragment header in IPv6. It gives the
// target up at once, in both families.
TEST_F(BuiltinCheck6RootTest, ErrorAboutAFragmentedRequestGivesItsTargetUp) {
  for (const auto& [host, router] : {std::pair{a6::kFast, a6::kRouter}, {a4::kFast, a4::kRouter}}) {
    SCOPED_TRACE(host);
    ResultFile result = run_builtin(std::string("-n 3 -i 10 -l 1 -b 3000 ") + host);
    EXPECT_EQ(unescaped_output(result),
              std::string("CRITICAL - ") + host + ": Time to live exceeded in transit @ " + router +
                  ". rta nan, lost 100%|rta=0.000ms;200.000;500.000;0; pl=100%;40;80;; "
                  "rtmax=0.000ms;;;; rtmin=0.000ms;;;; \n");
    EXPECT_EQ(return_code(result), 2);
    // Given up at the first error, long before the deadline (2 s).
    EXPECT_LT(check_duration_ms(result), 1500);
  }
}

TEST_F(BuiltinCheck6RootTest, CraftedRepliesCountOnlyForTheirOwnRequest) {
  // Three replies to every request count once; replies and errors with a
  // foreign identifier, and replies from another address, count for nothing.
  int code = -1;
  IcmpReport report = report_of(std::string("-n 3 -i 10 ") + a6::kDuplicate, &code);
  ASSERT_EQ(report.summaries.size(), 1u);
  EXPECT_TRUE(matches_shape(report.summaries[0], with_host(kSummaryOk, a6::kDuplicate)))
      << report.summaries[0];
  EXPECT_EQ(code, 0);
  for (const char* host : {a6::kForeign, a6::kStray}) {
    SCOPED_TRACE(host);
    report = report_of(std::string("-n 2 -i 10 -c 100,80% ") + host, &code);
    EXPECT_EQ(report.summaries,
              std::vector<std::string>{std::string(host) + ": rta nan, lost 100%"});
    EXPECT_EQ(code, 2);
  }
}

TEST_F(BuiltinCheck6RootTest, HopLimitSourceAndLargestSizeApply) {
  // Two hops to the target: a hop limit of 2 reaches it, 1 does not.
  ResultFile result = run_builtin(std::string("-n 2 -i 10 -l 2 ") + a6::kFast);
  EXPECT_EQ(return_code(result), 0) << unescaped_output(result);
  // A source address of the client's own, and one it does not have.
  result = run_builtin(std::string("-n 2 -i 10 -s ") + a6::kClient2 + " " + a6::kFast);
  EXPECT_EQ(return_code(result), 0) << unescaped_output(result);
  // An interface: its IPv4 address for IPv4 targets, its IPv6 one for IPv6.
  result = run_builtin(std::string("-n 2 -i 10 -s c0 ") + a6::kFast + " " + a4::kFast);
  EXPECT_EQ(return_code(result), 0) << unescaped_output(result);
  result = run_builtin(std::string("-n 2 -s 2001:db8:1::99 ") + a6::kFast);
  EXPECT_EQ(unescaped_output(result), "Cannot bind to IP address 2001:db8:1::99");
  EXPECT_EQ(return_code(result), 3);
  // The largest ICMPv6 echo data, beyond the IPv4 maximum; fragmented on the
  // way out and back in.
  for (const char* host : {a6::kLoopback, a6::kFast}) {
    SCOPED_TRACE(host);
    result = run_builtin(std::string("-n 1 -b 65527 ") + host);
    EXPECT_EQ(return_code(result), 0) << unescaped_output(result);
  }
}

TEST_F(BuiltinCheck6RootTest, RefusedLiteralsAndAddresses) {
  struct RefusedCase {
    std::string arguments;
    std::string output;
  };
  const std::vector<RefusedCase> cases = {
      {"-4 -n 1 2001:db8:2::2", "2001:db8:2::2 is an IPv6 address, but -4 asks for IPv4"},
      {"-6 -n 1 203.0.113.2", "203.0.113.2 is an IPv4 address, but -6 asks for IPv6"},
      // Unspecified and multicast addresses are dropped like 0.0.0.0.
      {"-n 1 ::", "No hosts to check"},
      {"-n 1 ff02::1", "No hosts to check"},
      {"-n 1 -H :: -H ff05::2", "No hosts to check"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.arguments);
    ResultFile result = run_builtin(c.arguments);
    EXPECT_EQ(unescaped_output(result), c.output);
    EXPECT_EQ(return_code(result), 3);
  }
}

TEST_F(BuiltinCheck6RootTest, NamesResolveByTheChosenFamily) {
  // In the executor's own mount namespace only: "dualhost" is the IPv4
  // blackhole and the IPv6 fast host.
  TempDir dir;
  const std::string hosts = dir.file("hosts");
  std::ofstream(hosts) << "127.0.0.1 localhost\n"
                       << a4::kBlackhole << " dualhost\n"
                       << a6::kFast << " dualhost\n";
  BedExecutor::Options options;
  options.wrapper = {find_system_program("unshare"),
                     "--mount",
                     "--propagation",
                     "private",
                     find_system_program("sh"),
                     "-c",
                     "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                     hosts};
  executor(options);
  // The blackhole is critical by its loss and ends early under the short
  // critical limit; the fast host, which answers, gets limits no load reaches.
  const std::vector<std::pair<std::string, int>> cases = {
      {"-n 2 -i 10 -c 100,80% dualhost", 2},
      {"-4 -n 2 -i 10 -c 100,80% dualhost", 2},
      {"-6 -n 2 -i 10 -w 5000,40% -c 5000,80% dualhost", 0},
      {"-6 -n 2 -i 10 -c 100,80% -4 dualhost", 2},
  };
  for (const auto& [arguments, code] : cases) {
    SCOPED_TRACE(arguments);
    ResultFile result = run_builtin(arguments);
    EXPECT_EQ(return_code(result), code) << unescaped_output(result);
    EXPECT_EQ(unescaped_output(result).find("dualhost: "), code == 0 ? 5u : 11u)
        << unescaped_output(result);
  }
  // A name with no IPv6 address under -6.
  ResultFile result = run_builtin("-6 -n 1 localhost");
  EXPECT_EQ(unescaped_output(result), "Failed to resolve localhost");
  EXPECT_EQ(return_code(result), 3);
}

}  // namespace
