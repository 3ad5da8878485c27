// SPDX-License-Identifier: Apache-2.0
// Plugins that misbehave: the executor must finish each request within its
// time-out, write an exact result, keep no descriptor, child or zombie, and
// serve the next request normally.

#include <signal.h>
#include <unistd.h>

#include <ostream>
#include <algorithm>
#include <string>

#include "reliability/reliability_support.h"

namespace {

constexpr const char* kTimedOut1 = "(Check Timed Out After 1 Seconds)\n";

struct HostileCase {
  const char* name;
  std::string arguments;  // hostile plugin mode and arguments; {pids} is the pid file
  int timeout;
  int return_code;
  std::string output;  // exact; empty: checked by the case's own rule below
  std::chrono::milliseconds at_least;
  std::chrono::milliseconds at_most;
  bool leftovers_die;  // every process in the pid file has ended afterwards
};

// Lets ctest list a case by its name instead of its bytes.
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

const HostileCase kCases[] = {
    {"flood", "flood 67108864", 0, 0, flood_output(), 0ms, 20s, true},
    {"flood_ignoring_sigpipe", "flood_nopipe 67108864", 0, 0, flood_output(), 0ms, 20s, true},
    {"no_line_end_with_nul", "binary", 0, 1, "abc\rdef\tghi", 0ms, 10s, true},
    {"nul_first", "leading_nul", 0, 0, "(No output returned from plugin)\n", 0ms, 10s, true},
    {"closes_stdout_and_runs_on", "close_early 2 7", 0, 7, "closing early\n", 1900ms, 12s, true},
    {"closes_stdout_past_timeout", "close_early 60 7", 1, 3, kTimedOut1, 900ms, 8s, true},
    {"children_in_its_group", "children {pids} 6", 1, 3, kTimedOut1, 900ms, 8s, true},
    // The plugin itself exits at once (long before its time-out, also on a
    // crowded machine where its forks wait for a CPU); its daemon holds the
    // pipe until the time-out ends the request.
    {"daemon_outside_group_with_timeout", "daemon {pids}", 8, 0, "daemon started\n", 7900ms,
     40s, false},
    {"ignores_sigterm", "ignore_term {pids}", 1, 3, kTimedOut1, 900ms, 8s, true},
    {"leaves_its_group", "leave_group {pids}", 1, 3, kTimedOut1, 900ms, 8s, true},
    {"fork_heavy", "fork_heavy {pids}", 2, 3, "(Check Timed Out After 2 Seconds)\n", 1900ms, 60s,
     true},
};

class HostilePlugin : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePlugin, ExecutorSurvivesAndServesTheNextRequest) {
  const HostileCase& c = GetParam();
  PidFile pid_file;
  std::string arguments = c.arguments;
  if (const size_t at = arguments.find("{pids}"); at != std::string::npos) {
    arguments.replace(at, 6, pid_file.path());
  }
  ExecutorFixture fixture(0, c.timeout);
  ASSERT_TRUE(fixture.serve_host("warm-up", "/bin/echo warm", 1, 10s));
  // The marker shows before the executor has closed it; the prompt after it
  // comes once the request is wholly done, so snapshots wait for prompts.
  ASSERT_TRUE(fixture.executor->wait_for_prompts(2, 10s));
  const ProcessSnapshot before = snapshot_of(fixture.executor->pid());
  const std::string descriptors_before = describe_descriptors(fixture.executor->pid());

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(fixture.serve("hostile", hostile(arguments), 2, c.at_most))
      << "no result within " << c.at_most.count() << " ms";
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, c.at_least);

  const ParsedResult result = fixture.result_for("hostile");
  ASSERT_TRUE(result.complete) << result.why;
  EXPECT_EQ(result.return_code, c.return_code);
  EXPECT_EQ(result.output, c.output);

  ASSERT_TRUE(fixture.serve_host("after", "/bin/echo served", 3, 10s));
  const ParsedResult after = fixture.result_for("after");
  EXPECT_EQ(after.output, "served\n");
  EXPECT_EQ(after.return_code, 0);

  ASSERT_TRUE(fixture.executor->wait_for_prompts(4, 10s));
  const ProcessSnapshot now = snapshot_of(fixture.executor->pid());
  EXPECT_EQ(now.open_descriptors, before.open_descriptors)
      << "before:\n" << descriptors_before << "after:\n" << describe_descriptors(fixture.executor->pid());
  EXPECT_EQ(now.children, 0);
  EXPECT_TRUE(markers_only_on_complete_files(fixture.dir.path()));
  if (c.leftovers_die) {
    for (pid_t pid : pid_file.pids()) {
      EXPECT_TRUE(wait_process_ended(pid, 20s)) << "process " << pid << " outlived the plugin";
    }
    // The plugin's own group is empty: nothing it forked lingers.
    for (pid_t pid : pid_file.pids()) EXPECT_TRUE(wait_group_empty(pid, 30s));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostilePlugin, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a time-out the executor waits for end of file by design: a daemon
// holding the pipe keeps the request open until the daemon goes.
TEST(HostilePluginDaemon, WithoutTimeoutTheRequestEndsWhenTheDaemonGoes) {
  PidFile pid_file;
  ExecutorFixture fixture(0, 0);
  ASSERT_TRUE(fixture.executor->send(
      format_request({"daemon", "service", "0.001", hostile("daemon " + pid_file.path())})));
  ASSERT_TRUE(pid_file.wait_for(1, 10s));
  const pid_t daemon = pid_file.pids().front();

  // Still waiting: no result, no second prompt, the daemon alive.
  EXPECT_FALSE(wait_for_markers(fixture.dir.path(), 1, 1500ms));
  EXPECT_FALSE(fixture.executor->wait_for_prompts(2, 10ms));
  EXPECT_FALSE(process_ended(daemon));

  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  ASSERT_TRUE(wait_for_markers(fixture.dir.path(), 1, 10s));
  const ParsedResult result = fixture.result_for("daemon");
  ASSERT_TRUE(result.complete) << result.why;
  EXPECT_EQ(result.return_code, 0);
  EXPECT_EQ(result.output, "daemon started\n");
  ASSERT_TRUE(fixture.serve_host("after", "/bin/echo served", 2, 10s));
  EXPECT_EQ(fixture.result_for("after").output, "served\n");
}

// A plugin may end by any signal. Every one is mapped, and the executor goes
// on: SIGKILL reads as a time-out, stop signals leave a stopped plugin that
// the time-out kills, signals ignored by default let the plugin finish.
// Signals that end the plugin at once run under a generous time-out, so a
// loaded machine cannot turn a slow start into a time-out; only the stop
// signals, which must reach it, run under a short one.
void expect_signal_outcomes(const std::vector<int>& signals, int timeout) {
  ExecutorFixture fixture(0, timeout);
  std::string requests;
  for (int s : signals) {
    requests += format_request({"signal-" + std::to_string(s), "service", "0",
                                hostile("signal " + std::to_string(s))});
  }
  ASSERT_TRUE(fixture.executor->send(requests));
  ASSERT_TRUE(wait_for_markers(fixture.dir.path(), signals.size(), 120s));
  const std::string timed_out = "(Check Timed Out After " + std::to_string(timeout) + " Seconds)\n";
  for (int s : signals) {
    SCOPED_TRACE("signal " + std::to_string(s));
    const ParsedResult result = fixture.result_for("signal-" + std::to_string(s));
    ASSERT_TRUE(result.complete) << result.why;
    switch (s) {
      case SIGKILL:
      case SIGSTOP:
      case SIGTSTP:
      case SIGTTIN:
      case SIGTTOU:
        EXPECT_EQ(result.return_code, 3);
        EXPECT_EQ(result.output, timed_out);
        break;
      case SIGCHLD:
      case SIGCONT:
      case SIGURG:
      case SIGWINCH:
        EXPECT_EQ(result.return_code, 0);
        EXPECT_EQ(result.output, "survived " + std::to_string(s) + "\n");
        break;
      default:
        EXPECT_EQ(result.return_code, 3);
        EXPECT_EQ(result.output, "(Check Plugin Died With Signal " + std::to_string(s) + ")\n");
    }
  }
  ASSERT_TRUE(fixture.serve_host("after", "/bin/echo served", signals.size() + 1, 10s));
  EXPECT_EQ(fixture.result_for("after").output, "served\n");
  EXPECT_EQ(snapshot_of(fixture.executor->pid()).children, 0);
}

TEST(HostilePluginSignals, EveryWayOfDyingBySignalIsMapped) {
  const std::vector<int> stopping = {SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU};
  std::vector<int> immediate;
  for (int s = 1; s < 32; ++s) {
    if (std::find(stopping.begin(), stopping.end(), s) == stopping.end()) immediate.push_back(s);
  }
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) immediate.push_back(s);
  expect_signal_outcomes(immediate, 60);
  expect_signal_outcomes(stopping, 2);
}

}  // namespace
