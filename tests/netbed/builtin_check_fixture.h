// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "netbed/bed_executor_support.h"
#include "netbed/net_bed_support.h"

// A test bed of its own for every test, and fastprobe in its client
// namespace, started at the first check; the built-in check is run through
// it exactly as the core runs it.
class BuiltinCheckFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetBed::unavailable_reason().empty()) {
      GTEST_SKIP() << "network test bed: " << NetBed::unavailable_reason();
    }
    ASSERT_TRUE(bed_.start()) << bed_.error();
  }

  BedExecutor& executor(BedExecutor::Options options = {}) {
    if (!executor_) executor_ = std::make_unique<BedExecutor>(bed_, options);
    return *executor_;
  }

  // Runs the built-in check with `arguments` and returns its result file.
  ResultFile run_builtin(const std::string& arguments) {
    ResultFile result;
    BedExecutor& fastprobe = executor();
    EXPECT_TRUE(fastprobe.check(fastprobe.check_icmp() + " " + arguments, result))
        << "no result for: " << arguments;
    return result;
  }

  // Runs it and checks that the output is exactly one report; returns it.
  IcmpReport report_of(const std::string& arguments, int* code = nullptr,
                       long long* duration_ms = nullptr) {
    ResultFile result = run_builtin(arguments);
    std::string output = unescaped_output(result);
    IcmpReport report = parse_icmp_report(output);
    EXPECT_EQ(report.lines, 1) << output;
    EXPECT_EQ(report.bars, 1) << output;
    if (code != nullptr) *code = return_code(result);
    if (duration_ms != nullptr) *duration_ms = check_duration_ms(result);
    return report;
  }

  // One check of a single target and the state, loss and round trip it must
  // come back with.
  struct StateCase {
    std::string arguments;
    std::string state;
    int code;
    long loss;          // of the one target
    double min_rta_ms;  // -1: no replies ("rta nan")
  };

  void expect_states(const std::vector<StateCase>& cases) {
    for (const StateCase& c : cases) {
      SCOPED_TRACE(c.arguments);
      int code = -1;
      IcmpReport report = report_of(c.arguments, &code);
      EXPECT_EQ(report.state, c.state);
      EXPECT_EQ(code, c.code);
      ASSERT_EQ(report.summaries.size(), 1u);
      EXPECT_EQ(summary_loss(report.summaries[0]), c.loss) << report.summaries[0];
      if (c.min_rta_ms < 0) {
        EXPECT_NE(report.summaries[0].find(": rta nan, lost 100%"), std::string::npos)
            << report.summaries[0];
      } else {
        EXPECT_GE(summary_rta_ms(report.summaries[0]), c.min_rta_ms) << report.summaries[0];
      }
    }
  }

  NetBed bed_;
  std::unique_ptr<BedExecutor> executor_;  // destroyed before the bed
};

// Round-trip limits no crowded machine reaches, for checks that must come
// out OK: a delay only ever adds to a round trip, so a state that rests on a
// round trip staying short would depend on the machine's load. The exact
// boundaries are the pure table tests' business.
inline constexpr char kRoomyLimits[] = "-w 5000,40% -c 5000,80% ";

// The output of a single target answering every request within kRoomyLimits,
// as a matches_shape pattern with '@' for the target's name.
inline constexpr char kSingleOk[] =
    "OK - @: rta *.###ms, lost 0%|rta=*.###ms;5000.000;5000.000;0; pl=0%;40;80;; "
    "rtmax=*.###ms;;;; rtmin=*.###ms;;;; \n";

// `pattern` with every '@' replaced by `host`.
inline std::string with_host(std::string pattern, const std::string& host) {
  for (size_t at; (at = pattern.find('@')) != std::string::npos;) pattern.replace(at, 1, host);
  return pattern;
}
