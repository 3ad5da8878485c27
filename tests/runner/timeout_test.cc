// SPDX-License-Identifier: Apache-2.0
// Time-outs: the plugin's process group dies with it, and a time-out bounds
// the request even when a descendant holds the pipe from outside the group
// or the plugin has left its group.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "support/executor_fixture.h"

namespace {

using std::chrono::milliseconds;

std::string scripted(const std::string& actions) {
  return test_program("scripted_plugin") + " " + actions;
}

// Reads the process id a plugin wrote, waiting for the file a bounded time.
pid_t read_pid_file(const std::string& path, milliseconds limit = milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return 0;
}

// Kills, on scope exit, a helper process that a plugin left behind.
class LeftoverProcess {
 public:
  explicit LeftoverProcess(std::string pid_file) : pid_file_(std::move(pid_file)) {}
  ~LeftoverProcess() {
    std::ifstream in(pid_file_);
    pid_t pid = 0;
    // A daemon leads a session and group of its own: all of it goes.
    if (in >> pid && pid > 1) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
  }

 private:
  std::string pid_file_;
};

// Reads at least `count` process ids, one a line, waiting a bounded time.
std::vector<pid_t> read_pids(const std::string& path, size_t count,
                             milliseconds limit = milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pid_t> pids;
  do {
    pids.clear();
    std::ifstream in(path);
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    if (pids.size() >= count) break;
    std::this_thread::sleep_for(milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return pids;
}

// Kills, on scope exit, every process listed in a file (one id a line).
class LeftoverProcesses {
 public:
  explicit LeftoverProcesses(std::string pid_file) : pid_file_(std::move(pid_file)) {}
  ~LeftoverProcesses() {
    for (pid_t pid : read_pids(pid_file_, 0, milliseconds(0))) {
      if (pid > 1 && !process_ended(pid)) kill(pid, SIGKILL);
    }
  }

 private:
  std::string pid_file_;
};

class TimeOutTest : public ExecutorTest {};

TEST_F(TimeOutTest, KillsTheWholeProcessGroup) {
  TempDir scratch;
  const std::string pid_file = scratch.file("grandchild.pid");
  LeftoverProcess leftover(pid_file);
  const auto file = run_check(host_request(scripted("grandchild:" + pid_file + " print:started\\n sleep:30000")), "1");
  EXPECT_EQ(return_code_of(file), 3);
  EXPECT_EQ(output_of(file), "(Check Timed Out After 1 Seconds)\\n");
  const pid_t grandchild = read_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(wait_process_ended(grandchild, milliseconds(5000)));
}

// Both ends of a shell pipeline are the shell's children, not the plugin
// the executor started: only the kill of the whole group reaches them.
TEST_F(TimeOutTest, ShellPipelineIsKilledWithItsGroup) {
  TempDir scratch;
  const std::string pids = scratch.file("pipeline.pids");
  LeftoverProcesses leftovers(pids);
  const std::string record = "echo $$ >> " + pids + "; exec ";
  const auto file = run_check(
      service_request("sh -c '" + record + "sleep 30' | sh -c '" + record + "cat'"), "0", "3");
  EXPECT_EQ(return_code_of(file), 3);
  EXPECT_EQ(output_of(file), "(Check Timed Out After 3 Seconds)\\n");
  const std::vector<pid_t> members = read_pids(pids, 2);
  ASSERT_EQ(members.size(), 2u) << "both ends of the pipeline started";
  for (pid_t member : members) {
    EXPECT_TRUE(wait_process_ended(member, milliseconds(5000))) << "pipeline member " << member;
  }
}

// A daemon in a session of its own keeps the pipe open: killing the group
// brings no end of file, yet the request must end at its time-out.
TEST_F(TimeOutTest, DaemonHoldingThePipeDoesNotHoldTheRequest) {
  struct Case {
    std::string name;
    std::string after_daemon;
    std::string timeout;
    int return_code;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"plugin runs on", "print:started\\n sleep:30000", "1", 3, "(Check Timed Out After 1 Seconds)\\n"},
      // The plugin itself ended well: its own status is what counts. Its
      // time-out leaves a slow (sanitizer) build room to start it.
      {"plugin exits at once", "print:started\\n exit:0", "5", 0, "started\\n"},
  };
  for (const auto& c : cases) {
    TempDir scratch;
    const std::string pid_file = scratch.file("daemon.pid");
    LeftoverProcess leftover(pid_file);
    TempDir results;
    ExecutorOptions options;
    options.arguments = {results.path(), c.timeout, c.timeout};
    ExecutorProcess executor(options);
    ASSERT_TRUE(executor.send(format_request(host_request(scripted("daemon:" + pid_file + " " + c.after_daemon)))));
    // The result comes while the daemon still holds the pipe.
    ASSERT_TRUE(executor.wait_for_prompts(2, milliseconds(10000))) << c.name;
    const pid_t daemon = read_pid_file(pid_file);
    ASSERT_GT(daemon, 0);
    EXPECT_FALSE(process_ended(daemon)) << c.name;
    const auto files = read_result_files(results.path());
    ASSERT_EQ(files.size(), 1u) << c.name;
    EXPECT_TRUE(files[0].has_marker);
    EXPECT_EQ(return_code_of(files[0]), c.return_code) << c.name;
    EXPECT_EQ(output_of(files[0]), c.output) << c.name;
    executor.close_input();
    EXPECT_TRUE(executor.wait_exit(milliseconds(10000)));
  }
}

// Without a time-out the executor waits for end of file, also from a daemon.
TEST_F(TimeOutTest, WithoutTimeOutEndOfFileIsAwaited) {
  TempDir scratch;
  const std::string pid_file = scratch.file("daemon.pid");
  LeftoverProcess leftover(pid_file);
  auto executor = start("0", "0");
  ASSERT_TRUE(executor->send(format_request(host_request(scripted("daemon:" + pid_file + " print:started\\n exit:0")))));
  const pid_t daemon = read_pid_file(pid_file);
  ASSERT_GT(daemon, 0);
  EXPECT_FALSE(executor->wait_for_prompts(2, milliseconds(1500)));
  EXPECT_TRUE(read_result_files(dir_.path()).empty());
  kill(daemon, SIGKILL);
  ASSERT_TRUE(executor->wait_for_prompts(2, milliseconds(10000)));
  const auto files = read_result_files(dir_.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(return_code_of(files[0]), 0);
  EXPECT_EQ(output_of(files[0]), "started\\n");
}

// A plugin that moved into another process group is out of reach of the
// group kill; the time-out still ends it.
TEST_F(TimeOutTest, PluginThatLeftItsGroupIsKilled) {
  // First show that the plugin does leave its group.
  const auto moved = run_check(host_request(scripted("leave-group group")));
  EXPECT_EQ(output_of(moved), "not leader\\n");

  TempDir results;
  ExecutorOptions options;
  options.arguments = {results.path(), "1", "1"};
  auto files = [&] {
    ExecutorProcess executor(options);
    EXPECT_TRUE(executor.send(format_request(host_request(scripted("leave-group sleep:30000")))));
    EXPECT_TRUE(executor.wait_for_prompts(2, milliseconds(10000)));
    executor.close_input();
    EXPECT_TRUE(executor.wait_exit(milliseconds(10000)));
    return read_result_files(results.path());
  }();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(return_code_of(files[0]), 3);
  EXPECT_EQ(output_of(files[0]), "(Check Timed Out After 1 Seconds)\\n");
}

// A plugin that closed its output but runs on is still bound by the alarm.
TEST_F(TimeOutTest, PluginWithClosedOutputIsStillTimedOut) {
  const auto file = run_check(service_request("exec >&- 2>&-; sleep 30"), "0", "1");
  EXPECT_EQ(return_code_of(file), 3);
  EXPECT_EQ(output_of(file), "(Check Timed Out After 1 Seconds)\\n");
}

// SIGINT, SIGQUIT and SIGTERM go to the running plugin and end the executor
// with status 0, leaving no marker for the request under way.
TEST_F(TimeOutTest, TerminatingSignalsArePassedOnAndEndTheExecutor) {
  for (const int signal_number : {SIGINT, SIGQUIT, SIGTERM}) {
    TempDir scratch;
    TempDir results;
    const std::string pid_file = scratch.file("plugin.pid");
    LeftoverProcess leftover(pid_file);
    ExecutorOptions options;
    options.arguments = {results.path(), "0", "0"};
    ExecutorProcess executor(options);
    ASSERT_TRUE(executor.send(format_request(host_request(scripted("pidfile:" + pid_file + " sleep:20000")))));
    const pid_t plugin = read_pid_file(pid_file);
    ASSERT_GT(plugin, 0);
    kill(executor.pid(), signal_number);
    const auto status = executor.wait_exit(milliseconds(10000));
    ASSERT_TRUE(status) << strsignal(signal_number);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << strsignal(signal_number);
    EXPECT_TRUE(wait_process_ended(plugin, milliseconds(5000))) << strsignal(signal_number);
    EXPECT_TRUE(list_directory(results.path()).empty()) << strsignal(signal_number);
    EXPECT_EQ(executor.output(), "*");
  }
}

TEST_F(TimeOutTest, TerminatingSignalWhileIdleEndsTheExecutor) {
  auto executor = start();
  ASSERT_TRUE(executor->wait_for_prompts(1, limit_));
  kill(executor->pid(), SIGTERM);
  const auto status = executor->wait_exit(limit_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
