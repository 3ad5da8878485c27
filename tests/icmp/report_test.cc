// SPDX-License-Identifier: Apache-2.0
#include "icmp/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_support.h"

namespace {

// One target answering 5 of 5 with round trips of `rtt_us` each.
TargetSetup answering(const char* name, uint32_t rtt_us) {
  return TargetSetup{.name = name,
                    .address = name,
                    .sent = 5,
                    .received = 5,
                    .rtt_sum = 5ull * rtt_us,
                    .rtmax = static_cast<double>(rtt_us),
                    .rtmin = static_cast<double>(rtt_us)};
}

TargetSetup silent(const char* name, uint32_t sent) {
  return TargetSetup{.name = name, .address = name, .sent = sent};
}

const TargetSetup kWorkedOne{.name = "10.0.0.1",
                            .address = "10.0.0.1",
                            .sent = 5,
                            .received = 5,
                            .rtt_sum = 5000,
                            .rtmax = 1500,
                            .rtmin = 500};
const TargetSetup kWorkedTwoFirst{.name = "10.0.0.1",
                                 .address = "10.0.0.1",
                                 .sent = 5,
                                 .received = 4,
                                 .rtt_sum = 1200000,
                                 .rtmax = 400000,
                                 .rtmin = 200000};
const TargetSetup kWorkedTwoGivenUp{.name = "10.0.0.2",
                                   .address = "10.0.0.2",
                                   .sent = 1,
                                   .given_up = true,
                                   .error_type = 3,
                                   .error_code = 1,
                                   .error_sender = "10.0.0.254"};

const char kWorkedTwoTail[] =
    "10.0.0.1: rta 300.000ms, lost 20% :: 10.0.0.2: Host unreachable @ 10.0.0.254. rta nan, lost "
    "100%|10.0.0.1rta=300.000ms;200.000;500.000;0; 10.0.0.1pl=20%;40;80;; "
    "10.0.0.1rtmax=400.000ms;;;; 10.0.0.1rtmin=200.000ms;;;; "
    "10.0.0.2rta=0.000ms;200.000;500.000;0; 10.0.0.2pl=100%;40;80;; 10.0.0.2rtmax=0.000ms;;;; "
    "10.0.0.2rtmin=0.000ms;;;; \n";

const char kTwoSilentTail[] =
    "10.0.0.1: rta nan, lost 100% :: 10.0.0.2: rta nan, lost 100%|"
    "10.0.0.1rta=0.000ms;200.000;500.000;0; 10.0.0.1pl=100%;40;80;; 10.0.0.1rtmax=0.000ms;;;; "
    "10.0.0.1rtmin=0.000ms;;;; "
    "10.0.0.2rta=0.000ms;200.000;500.000;0; 10.0.0.2pl=100%;40;80;; 10.0.0.2rtmax=0.000ms;;;; "
    "10.0.0.2rtmin=0.000ms;;;; \n";

const char kTwoWarningTail[] =
    "10.0.0.1: rta 300.000ms, lost 0% :: 10.0.0.2: rta 300.000ms, lost 0%|"
    "10.0.0.1rta=300.000ms;200.000;500.000;0; 10.0.0.1pl=0%;40;80;; 10.0.0.1rtmax=300.000ms;;;; "
    "10.0.0.1rtmin=300.000ms;;;; "
    "10.0.0.2rta=300.000ms;200.000;500.000;0; 10.0.0.2pl=0%;40;80;; 10.0.0.2rtmax=300.000ms;;;; "
    "10.0.0.2rtmin=300.000ms;;;; \n";

struct ReportCase {
  const char* what;
  ReportScene scene;
  int code;
  std::string output;
};

TEST(EvaluateAndReport, Table) {
  const std::vector<ReportCase> cases = {
      {"worked example, one target",
       {{kWorkedOne}},
       0,
       "OK - 10.0.0.1: rta 1.000ms, lost 0%|rta=1.000ms;200.000;500.000;0; pl=0%;40;80;; "
       "rtmax=1.500ms;;;; rtmin=0.500ms;;;; \n"},
      {"worked example, two targets",
       {{kWorkedTwoFirst, kWorkedTwoGivenUp}},
       2,
       std::string("CRITICAL - ") + kWorkedTwoTail},
      {"worked example, two targets, -m 1",
       {{kWorkedTwoFirst, kWorkedTwoGivenUp}, 1},
       1,
       std::string("WARNING - ") + kWorkedTwoTail},
      {"-m above the number of targets changes nothing",
       {{kWorkedTwoFirst, kWorkedTwoGivenUp}, 3},
       2,
       std::string("CRITICAL - ") + kWorkedTwoTail},
      {"no replies at all",
       {{silent("10.0.0.1", 0), silent("10.0.0.2", 0)}},
       2,
       std::string("CRITICAL - ") + kTwoSilentTail},
      {"no replies at all, -m 0",
       {{silent("10.0.0.1", 0), silent("10.0.0.2", 0)}, 0},
       0,
       std::string("OK - ") + kTwoSilentTail},
      {"two targets over the warning limit",
       {{answering("10.0.0.1", 300000), answering("10.0.0.2", 300000)}},
       1,
       std::string("WARNING - ") + kTwoWarningTail},
      {"two targets over the warning limit, -m 1: the second counts as ok",
       {{answering("10.0.0.1", 300000), answering("10.0.0.2", 300000)}, 1},
       0,
       std::string("OK - ") + kTwoWarningTail},
      {"two targets over the warning limit, -m 2",
       {{answering("10.0.0.1", 300000), answering("10.0.0.2", 300000)}, 2},
       1,
       std::string("WARNING - ") + kTwoWarningTail},
      {"loss exactly at the critical limit",
       {{{.name = "10.0.0.1",
          .address = "10.0.0.1",
          .sent = 5,
          .received = 1,
          .rtt_sum = 1000,
          .rtmax = 1000,
          .rtmin = 1000}}},
       2,
       "CRITICAL - 10.0.0.1: rta 1.000ms, lost 80%|rta=1.000ms;200.000;500.000;0; "
       "pl=80%;40;80;; rtmax=1.000ms;;;; rtmin=1.000ms;;;; \n"},
      {"average exactly at the warning limit",
       {{answering("10.0.0.1", 200000)}},
       1,
       "WARNING - 10.0.0.1: rta 200.000ms, lost 0%|rta=200.000ms;200.000;500.000;0; "
       "pl=0%;40;80;; rtmax=200.000ms;;;; rtmin=200.000ms;;;; \n"},
      {"average a fifth of a microsecond under the warning limit",
       {{{.name = "10.0.0.1",
          .address = "10.0.0.1",
          .sent = 5,
          .received = 5,
          .rtt_sum = 999999,
          .rtmax = 200000,
          .rtmin = 199999}}},
       0,
       "OK - 10.0.0.1: rta 200.000ms, lost 0%|rta=200.000ms;200.000;500.000;0; "
       "pl=0%;40;80;; rtmax=200.000ms;;;; rtmin=199.999ms;;;; \n"},
      {"average exactly at the critical limit",
       {{answering("10.0.0.1", 500000)}},
       2,
       "CRITICAL - 10.0.0.1: rta 500.000ms, lost 0%|rta=500.000ms;200.000;500.000;0; "
       "pl=0%;40;80;; rtmax=500.000ms;;;; rtmin=500.000ms;;;; \n"},
      {"round trips beyond single precision",
       {{{.name = "10.0.0.1",
          .address = "10.0.0.1",
          .sent = 1,
          .received = 1,
          .rtt_sum = 16777217,
          .rtmax = 16777217,
          .rtmin = 16777217}}},
       2,
       "CRITICAL - 10.0.0.1: rta 16777.217ms, lost 0%|rta=16777.217ms;200.000;500.000;0; "
       "pl=0%;40;80;; rtmax=16777.216ms;;;; rtmin=16777.216ms;;;; \n"},
      {"given up after replies: summarised from its replies, still down",
       {{{.name = "router.example",
          .address = "10.0.0.9",
          .sent = 3,
          .received = 3,
          .rtt_sum = 3000,
          .rtmax = 1200,
          .rtmin = 800,
          .given_up = true,
          .error_type = 11,
          .error_code = 0,
          .error_sender = "10.0.0.254"}}},
       2,
       "CRITICAL - router.example: rta 1.000ms, lost 0%|rta=1.000ms;200.000;500.000;0; "
       "pl=0%;40;80;; rtmax=1.200ms;;;; rtmin=0.800ms;;;; \n"},
      {"more replies than requests is no loss, also with nothing sent",
       {{{.name = "10.0.0.1",
          .address = "10.0.0.1",
          .sent = 2,
          .received = 3,
          .rtt_sum = 3000,
          .rtmax = 1000,
          .rtmin = 1000},
         {.name = "10.0.0.2",
          .address = "10.0.0.2",
          .sent = 0,
          .received = 1,
          .rtt_sum = 1000,
          .rtmax = 1000,
          .rtmin = 1000}}},
       0,
       "OK - 10.0.0.1: rta 1.000ms, lost 0% :: 10.0.0.2: rta 1.000ms, lost 0%|"
       "10.0.0.1rta=1.000ms;200.000;500.000;0; 10.0.0.1pl=0%;40;80;; 10.0.0.1rtmax=1.000ms;;;; "
       "10.0.0.1rtmin=1.000ms;;;; "
       "10.0.0.2rta=1.000ms;200.000;500.000;0; 10.0.0.2pl=0%;40;80;; 10.0.0.2rtmax=1.000ms;;;; "
       "10.0.0.2rtmin=1.000ms;;;; \n"},
      {"own limits in the performance data, warning before critical",
       {{{.name = "10.0.0.1",
          .address = "10.0.0.1",
          .sent = 4,
          .received = 3,
          .rtt_sum = 30000,
          .rtmax = 12000,
          .rtmin = 8000}},
        -1,
        {20, 100500},
        {60, 300250}},
       1,
       "WARNING - 10.0.0.1: rta 10.000ms, lost 25%|rta=10.000ms;100.500;300.250;0; "
       "pl=25%;20;60;; rtmax=12.000ms;;;; rtmin=8.000ms;;;; \n"},
  };
  for (const ReportCase& c : cases) {
    const RunResult outcome = report(c.scene);
    EXPECT_EQ(outcome.code, c.code) << c.what;
    EXPECT_EQ(outcome.output, c.output) << c.what;
  }
}

TEST(EvaluateAndReport, CountsSilentTargetsDownOnceAndGivenUpOnesNotAgain) {
  const ReportScene scene{{kWorkedTwoGivenUp, silent("10.0.0.3", 5), kWorkedOne}};
  const RunResult outcome = report(scene);
  EXPECT_EQ(outcome.code, 2);
  // The run state outlives the run until the next one resets it.
  EXPECT_EQ(icmp_run.targets_down, 2);
}

TEST(EvaluateAndReport, EveryTargetGivenUpIsCriticalEvenWithinTheLimits) {
  TargetSetup first = answering("10.0.0.1", 1000);
  TargetSetup second = answering("10.0.0.2", 1000);
  for (TargetSetup* setup : {&first, &second}) {
    setup->given_up = true;
    setup->error_type = 3;
    setup->error_code = 3;
  }
  const RunResult outcome = report(ReportScene{{first, second}});
  EXPECT_EQ(outcome.code, 2);
  EXPECT_EQ(outcome.output.rfind("CRITICAL - 10.0.0.1: rta 1.000ms, lost 0% :: 10.0.0.2: rta ", 0), 0u)
      << outcome.output;
}

TEST(EvaluateAndReport, ReportLongerThanTheBufferIsCutAt16382Characters) {
  std::vector<std::string> names;
  std::vector<std::string> addresses;
  for (int i = 0; i < 8; ++i) {
    names.push_back(std::string(3000, static_cast<char>('a' + i)));
    addresses.push_back("10.0.1." + std::to_string(i + 1));
  }
  ReportScene scene;
  for (int i = 0; i < 8; ++i) scene.targets.push_back(silent(names[i].c_str(), 5));
  for (int i = 0; i < 8; ++i) scene.targets[i].address = addresses[i].c_str();

  const RunResult outcome = report(scene);
  EXPECT_EQ(outcome.code, 2);  // the cut does not change the verdict
  ASSERT_EQ(outcome.output.size(), 16382u);
  EXPECT_EQ(outcome.buffer[16382], '\0');
  EXPECT_EQ(outcome.buffer.substr(16383), std::string(1 + kGuardBytes, 'X'));
  const std::string first = "CRITICAL - " + names[0] + ": rta nan, lost 100% :: " + names[1];
  EXPECT_EQ(outcome.output.substr(0, first.size()), first);
  EXPECT_EQ(outcome.output.find('|'), std::string::npos);
}

struct ErrorTextCase {
  uint8_t type;
  uint8_t code;
  const char* text;
};

TEST(IcmpErrorText, Table) {
  const ErrorTextCase cases[] = {
      {3, 0, "Net unreachable"},
      {3, 1, "Host unreachable"},
      {3, 2, "Protocol unreachable (firewall?)"},
      {3, 3, "Port unreachable (firewall?)"},
      {3, 4, "Fragmentation needed"},
      {3, 5, "Source route failed"},
      {3, 6, "Unknown network"},
      {3, 7, "Unknown host"},
      {3, 8, "Source host isolated"},
      {3, 9, "Network denied (firewall?)"},
      {3, 10, "Host denied (firewall?)"},
      {3, 11, "Bad TOS for network (firewall?)"},
      {3, 12, "Bad TOS for host (firewall?)"},
      {3, 13, "Prohibited by filter (firewall)"},
      {3, 14, "Host precedence violation"},
      {3, 15, "Precedence cutoff"},
      {3, 16, "Invalid code"},
      {3, 255, "Invalid code"},
      {11, 0, "Time to live exceeded in transit"},
      {11, 1, "Fragment reassembly time exceeded"},
      {11, 2, "Invalid code"},
      {11, 255, "Invalid code"},
      {12, 0, "Bad IP header (required option absent)"},
      {12, 7, "Bad IP header (required option absent)"},
  };
  for (const ErrorTextCase& c : cases) {
    EXPECT_STREQ(icmp_error_text(c.type, c.code), c.text) << int{c.type} << "/" << int{c.code};
  }
}

TEST(EvaluateAndReport, GivenUpSummaryNamesTheErrorAndItsSender) {
  TargetSetup target = silent("gateway", 2);
  target.address = "10.0.0.7";
  target.given_up = true;
  target.error_type = 11;
  target.error_code = 1;
  target.error_sender = "203.0.113.1";
  const RunResult outcome = report(ReportScene{{target}});
  EXPECT_EQ(outcome.code, 2);
  EXPECT_EQ(outcome.output,
            "CRITICAL - gateway: Fragment reassembly time exceeded @ 203.0.113.1. rta nan, lost "
            "100%|rta=0.000ms;200.000;500.000;0; pl=100%;40;80;; rtmax=0.000ms;;;; "
            "rtmin=0.000ms;;;; \n");
}

}  // namespace
