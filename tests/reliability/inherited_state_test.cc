// SPDX-License-Identifier: Apache-2.0
// What a careless caller may hand the executor: SIGCHLD ignored, the signals
// it relies on blocked, a tiny file-size limit. None of it may break waiting,
// time-outs, stopping or the clean-up of a result that cannot be written.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reliability/reliability_support.h"

namespace {

// The launcher that hands `settings` down to the executor.
std::vector<std::string> launched_with(std::vector<std::string> settings) {
  settings.insert(settings.begin(), std::string(TEST_PROGRAMS_DIR) + "/inheriting_launcher");
  settings.push_back("--");
  return settings;
}

std::string signal_setting(const char* kind, int signal_number) {
  return std::string(kind) + "=" + std::to_string(signal_number);
}

// Inherited as ignored, SIGCHLD would let the kernel reap every plugin before
// the executor's wait: each check would lose its real end.
TEST(InheritedState, IgnoredChildSignalStillGivesEveryPluginItsEnd) {
  ExecutorFixture fixture(0, 0, launched_with({signal_setting("ignore", SIGCHLD)}));
  ASSERT_TRUE(fixture.serve("direct", "/bin/false", 1, 20s));
  ASSERT_TRUE(fixture.serve("shell", "echo two; exit 2", 2, 20s));
  EXPECT_EQ(fixture.result_for("direct").return_code, 1);
  EXPECT_EQ(fixture.result_for("direct").output, "(No output returned from plugin)\n");
  EXPECT_EQ(fixture.result_for("shell").return_code, 2);
  EXPECT_EQ(fixture.result_for("shell").output, "two\n");
}

// Every signal the executor relies on inherited as blocked: each stop signal
// still ends it with status 0, between requests and during a plugin, and a
// plugin's time-out still fires.
TEST(InheritedState, BlockedSignalsStillStopTheExecutorAndTimeOutPlugins) {
  std::vector<std::string> settings;
  for (const int signal_number : {SIGALRM, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) {
    settings.push_back(signal_setting("block", signal_number));
  }
  for (const int stop : {SIGINT, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(sigabbrev_np(stop));
    ExecutorFixture fixture(1, 0, launched_with(settings));
    ASSERT_TRUE(fixture.serve_host("slow", "/bin/sleep 30", 1, 20s));
    EXPECT_EQ(fixture.result_for("slow").output, "(Check Timed Out After 1 Seconds)\n");
    ASSERT_TRUE(fixture.executor->wait_for_prompts(2, 10s));
    ASSERT_EQ(kill(fixture.executor->pid(), stop), 0);
    const auto status = fixture.executor->wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "a blocked stop signal never arrived";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

// A file-size limit below a result's size: the write fails (no SIGXFSZ death),
// the cut file is removed without a marker, and the executor goes on.
TEST(InheritedState, FileSizeLimitFailsTheWriteAndTheExecutorGoesOn) {
  ExecutorFixture fixture(0, 0, launched_with({"fsize=1024"}));
  ASSERT_TRUE(fixture.executor->wait_for_prompts(1, 10s));
  ASSERT_TRUE(fixture.executor->send(format_request({"big", "svc", "0", hostile("flood 4000")})));
  ASSERT_TRUE(fixture.executor->wait_for_prompts(2, 20s)) << "the executor did not survive";
  ASSERT_TRUE(fixture.serve("small", "/bin/echo small", 1, 20s));
  fixture.executor->close_input();
  const auto status = fixture.executor->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const auto files = read_result_files(fixture.dir.path());
  ASSERT_EQ(files.size(), 1u) << "the cut result was left behind";
  EXPECT_TRUE(files[0].has_marker);
  EXPECT_EQ(fixture.result_for("small").output, "small\n");
  EXPECT_TRUE(markers_only_on_complete_files(fixture.dir.path()));
}

// Inherited as blocked, SIGALRM would never end a built-in run at its -t:
// this one, probing a host that never answers, would send for 200 seconds,
// but its 2-second time-out ends it.
TEST(InheritedState, BlockedAlarmStillEndsABuiltinRunAtItsTimeoutAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the built-in check runs only as root";
  std::vector<std::string> launcher = silent_network_launcher();
  for (const auto& word : launched_with({signal_setting("block", SIGALRM)})) launcher.push_back(word);
  ExecutorFixture fixture(0, 0, launcher);
  ASSERT_TRUE(fixture.serve_host("silent", "/opt/none/check_icmp -H 198.51.100.1 -n 20 -i 10s -t 2", 1, 60s))
      << "the run did not end at its time-out";
  const ParsedResult result = fixture.result_for("silent");
  EXPECT_EQ(result.return_code, 2) << result.output;
  EXPECT_EQ(result.output.rfind("CRITICAL - 198.51.100.1: ", 0), 0u) << result.output;
}

}  // namespace
