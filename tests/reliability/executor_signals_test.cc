// SPDX-License-Identifier: Apache-2.0
// SIGINT, SIGTERM, SIGQUIT, SIGHUP and SIGALRM sent to the executor between
// requests, while a plugin runs, while a built-in check runs and after one,
// after a seeded random delay. Each has its one outcome: pass the signal to the
// plugin and end with status 0 (INT, TERM, QUIT), time the plugin out
// (ALRM), end the built-in run with its report (INT, TERM, HUP, ALRM), or end
// by the inherited default (HUP outside a built-in run). Whatever happens, no
// result is lost that was complete before, and none is left half-written.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "reliability/reliability_support.h"
#include "support/executor_fixture.h"
#include "support/process_probe.h"

namespace {

enum class Phase { idle, plugin, builtin, after_builtin };

struct SignalCase {
  Phase phase;
  int signal_number;
};

std::string name_of(const SignalCase& c) {
  static const char* const phases[] = {"BetweenRequests", "DuringPlugin", "DuringBuiltinRunAsRoot",
                                       "AfterBuiltinRunAsRoot"};
  return std::string(phases[static_cast<int>(c.phase)]) + "_" + sigabbrev_np(c.signal_number);
}

// Lets ctest list a case by its name instead of its bytes.
void PrintTo(const SignalCase& c, std::ostream* out) { *out << name_of(c); }

const char* const kBuiltinCommand = "/opt/none/check_icmp -t 30 -n 20 -i 1s 198.51.100.1";
// No probe: the run reports at once.
const char* const kShortBuiltinCommand = "/opt/none/check_icmp -n 0 198.51.100.1";

class ExecutorSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ExecutorSignal, HasItsOneOutcome) {
  const SignalCase c = GetParam();
  const bool builtin = c.phase == Phase::builtin;
  if ((builtin || c.phase == Phase::after_builtin) && geteuid() != 0)
    GTEST_SKIP() << "the built-in check runs only as root";
  const char* seed_text = std::getenv("RELIABILITY_SEED");
  const unsigned seed =
      (seed_text != nullptr ? std::strtoul(seed_text, nullptr, 10) : 20261217) + c.signal_number;
  SCOPED_TRACE("RELIABILITY_SEED base, case seed " + std::to_string(seed));
  std::mt19937 random(seed);

  PidFile plugin_file;
  ExecutorFixture fixture(0, 0, c.phase == Phase::idle || c.phase == Phase::plugin
                                    ? std::vector<std::string>{}
                                    : silent_network_launcher());
  const pid_t executor = fixture.executor->pid();
  ASSERT_TRUE(fixture.serve_host("before", "/bin/echo before", 1, 20s));
  ASSERT_TRUE(fixture.executor->wait_for_prompts(2, 10s));

  switch (c.phase) {
    case Phase::idle:
      break;
    case Phase::plugin:
      ASSERT_TRUE(fixture.executor->send(format_request(
          {"during", "svc", "0", hostile("record_signal " + plugin_file.path())})));
      ASSERT_TRUE(plugin_file.wait_for(1, 10s));
      break;
    case Phase::builtin:
      ASSERT_TRUE(fixture.executor->send(format_request({"during", "", "0", kBuiltinCommand})));
      // The run takes its signals from the start of its probing, when it
      // first waits for replies.
      ASSERT_TRUE(wait_until_in_system_call(executor, SYS_ppoll, 10s));
      break;
    case Phase::after_builtin:
      // Between requests again, with the run's signals given back.
      ASSERT_TRUE(fixture.serve_host("short", kShortBuiltinCommand, 2, 20s));
      ASSERT_TRUE(fixture.executor->wait_for_prompts(3, 10s));
      EXPECT_EQ(fixture.result_for("short").return_code, 2);
      break;
  }
  // Results complete before the signal: "before", and "short" after a run.
  const size_t complete_before = c.phase == Phase::after_builtin ? 2 : 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
  ASSERT_EQ(kill(executor, c.signal_number), 0);

  // During a built-in run the run takes all but SIGQUIT; otherwise only
  // SIGALRM leaves the executor running.
  const bool ends_executor =
      c.signal_number == SIGQUIT || (!builtin && c.signal_number != SIGALRM);
  if (ends_executor) {
    const auto status = fixture.executor->wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "executor still running";
    if (c.signal_number == SIGHUP) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP) << *status;
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    // The request under way is not completed.
    EXPECT_EQ(marked_results(fixture.dir.path()).size(), complete_before);
    if (c.phase == Phase::plugin) {
      const std::string expected = c.signal_number == SIGHUP
                                       ? ""
                                       : "signal " + std::to_string(c.signal_number) + "\n";
      if (!expected.empty()) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (read_file(plugin_file.path()).find(expected) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
        }
      }
      const std::string recorded = read_file(plugin_file.path());
      if (expected.empty()) {
        EXPECT_EQ(recorded.find("signal"), std::string::npos) << "the plugin got a signal";
      } else {
        EXPECT_NE(recorded.find(expected), std::string::npos) << recorded;
      }
    }
  } else {
    size_t markers = complete_before;
    if (c.phase == Phase::plugin || c.phase == Phase::builtin) {
      ASSERT_TRUE(wait_for_markers(fixture.dir.path(), ++markers, 20s));
      const ParsedResult during = fixture.result_for("during");
      ASSERT_TRUE(during.complete) << during.why;
      if (builtin) {
        EXPECT_EQ(during.return_code, 2);
        EXPECT_EQ(during.output.rfind("CRITICAL - 198.51.100.1: rta nan, lost 100%|", 0), 0u)
            << during.output;
      } else {
        EXPECT_EQ(during.return_code, 3);
        EXPECT_EQ(during.output, "(Check Timed Out After 0 Seconds)\n");
      }
    }
    ASSERT_TRUE(fixture.serve_host("after", "/bin/echo after", markers + 1, 20s));
    EXPECT_EQ(fixture.result_for("after").output, "after\n");
    EXPECT_EQ(snapshot_of(executor).children, 0);
  }
  EXPECT_EQ(fixture.result_for("before").output, "before\n");
  EXPECT_TRUE(markers_only_on_complete_files(fixture.dir.path()));
}

// Started with SIGHUP ignored (as under nohup), the executor keeps ignoring
// it outside a built-in run, and its plugins get it ignored too.
TEST(ExecutorHangup, IgnoredWhenTheExecutorInheritedItIgnored) {
  ExecutorFixture fixture(0, 0,
                          {test_program("inheriting_launcher"), "ignore=" + std::to_string(SIGHUP), "--"});
  const pid_t executor = fixture.executor->pid();
  ASSERT_TRUE(fixture.serve_host("before", "/bin/echo before", 1, 20s));
  ASSERT_TRUE(fixture.executor->wait_for_prompts(2, 10s));
  ASSERT_EQ(kill(executor, SIGHUP), 0);
  // The plugin reports its ignored signals once the executor's SIGHUP is in:
  // SIGHUP is bit 0.
  ASSERT_TRUE(fixture.serve_host("plugin", "grep -E '^SigIgn' /proc/self/status", 2, 20s));
  EXPECT_EQ(fixture.result_for("plugin").output, "SigIgn:\t0000000000000001\n");
  ASSERT_TRUE(fixture.executor->wait_for_prompts(3, 10s));
  ASSERT_EQ(kill(executor, SIGHUP), 0);
  ASSERT_TRUE(fixture.serve_host("after", "/bin/echo after", 3, 20s));
  EXPECT_EQ(fixture.result_for("after").output, "after\n");
}

std::vector<SignalCase> all_cases() {
  std::vector<SignalCase> cases;
  for (Phase phase : {Phase::idle, Phase::plugin, Phase::builtin, Phase::after_builtin}) {
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGALRM}) cases.push_back({phase, s});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExecutorSignal, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
