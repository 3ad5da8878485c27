// SPDX-License-Identifier: Apache-2.0
// Executors and plugins that misbehave behind a real gearmand: every job
// still gets exactly one result, and it is its own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/result_files.h"
#include "support/worker_bed.h"

namespace {

using std::chrono::seconds;

// The results by host name; a host with two results fails the test.
std::map<std::string, CollectedResult> by_host(const std::vector<CollectedResult>& results) {
  std::map<std::string, CollectedResult> hosts;
  for (const auto& result : results) {
    const std::string host = result.values.count("host_name") ? result.values.at("host_name") : "?";
    EXPECT_TRUE(hosts.emplace(host, result).second) << "a second result for " << host;
  }
  return hosts;
}

std::string write_script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
  return path;
}

bool wait_for_file(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The arguments of a process, separated by blanks.
std::string command_line_of(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

// Every file (not directory) below `dir`.
std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    if (!entry.is_directory()) files.push_back(entry.path().string());
  }
  return files;
}

class WorkerExecutorFaultsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  GearmanServer server_{dir_.path()};
};

// A plugin reaches its executor's output through /proc (the executor is
// dumpable when it runs without its capability) and prompts in its name,
// after planting a result file for its own host in its executor's directory.
// Neither the prompt nor the planted file is taken for a result, and the
// checks queued behind it on the one executor get their own results.
TEST_F(WorkerExecutorFaultsTest, APluginPromptingForItsExecutorGetsNoForeignResultThrough) {
  const std::string attacker = write_script(
      dir_.file("attacker"),
      "dir=$(tr '\\0' '\\n' < /proc/$PPID/cmdline | sed -n 2p)\n"
      "printf 'host_name=attacker\\nservice_description=s\\nlatency=0.000\\n"
      "start_time=1.000\\nfinish_time=1.000\\nreturn_code=0\\noutput=forged\\\\n\\n' "
      "> \"$dir/cforged\"\n"
      ": > \"$dir/cforged.ok\"\n"
      "printf '*' > /proc/$PPID/fd/1\n"
      "sleep 1\necho attacker\nexit 2\n");
  WorkerRun worker(dir_.path(), "w", server_, 1);
  constexpr int kVictims = 5;
  std::string jobs = service_job("attacker", "s", attacker);
  for (int index = 0; index < kVictims; ++index) {
    const std::string host = "victim" + std::to_string(index);
    jobs += service_job(host, "s", "/bin/sh -c 'echo ok " + host + "'");
  }
  ASSERT_TRUE(submit_jobs(server_, jobs));
  const auto hosts = by_host(collect_results(server_, kVictims + 1, seconds(60)));
  ASSERT_EQ(hosts.size(), static_cast<size_t>(kVictims + 1)) << worker.log();
  const auto& attacked = hosts.at("attacker").values;
  EXPECT_EQ(attacked.at("return_code"), "3") << worker.log();
  EXPECT_NE(attacked.at("output").find("without this check's result"), std::string::npos)
      << attacked.at("output");
  for (int index = 0; index < kVictims; ++index) {
    const std::string host = "victim" + std::to_string(index);
    ASSERT_EQ(hosts.count(host), 1u) << worker.log();
    EXPECT_EQ(hosts.at(host).values.at("return_code"), "0") << hosts.at(host).line;
    EXPECT_EQ(hosts.at(host).values.at("output"), "ok " + host + "\\n") << hosts.at(host).line;
  }
  EXPECT_NE(worker.log().find("prompted without this check's result"), std::string::npos);
}

// Idle executors killed with SIGKILL never took the next job: the job runs
// on a fresh executor and gets its real result, also when every executor of
// the pool was killed.
TEST_F(WorkerExecutorFaultsTest, DeadIdleExecutorsAreReplacedBeforeTheJob) {
  constexpr int kExecutors = 3;
  WorkerRun worker(dir_.path(), "w", server_, kExecutors);
  // Checks that overlap, so that each starts an executor of its own.
  std::string warm;
  for (int index = 0; index < kExecutors; ++index) {
    warm += service_job("warm" + std::to_string(index), "s", "/bin/sleep 0.5");
  }
  ASSERT_TRUE(submit_jobs(server_, warm));
  ASSERT_EQ(collect_results(server_, kExecutors, seconds(30)).size(), static_cast<size_t>(kExecutors))
      << worker.log();
  const auto executors = descendants_of(worker.pid());
  ASSERT_EQ(executors.size(), static_cast<size_t>(kExecutors));
  for (const pid_t executor : executors) ASSERT_EQ(kill(executor, SIGKILL), 0);
  for (const pid_t executor : executors) ASSERT_TRUE(wait_process_ended(executor, seconds(10)));
  ASSERT_TRUE(submit_jobs(server_, service_job("after", "s", "/bin/sh -c 'echo real; exit 1'")));
  const auto results = collect_results(server_, 1, seconds(30));
  ASSERT_EQ(results.size(), 1u) << worker.log();
  EXPECT_EQ(results[0].values.at("return_code"), "1") << results[0].line;
  EXPECT_EQ(results[0].values.at("output"), "real\\n") << results[0].line;
  EXPECT_NE(worker.log().find("was gone or spoke out of turn"), std::string::npos) << worker.log();
}

// Time-outs at the top of the range neither overflow the worker's waits nor
// reach the executor: they run with the worker's longest time-out, a day.
// The stop leaves no file in the result directory.
TEST_F(WorkerExecutorFaultsTest, TimeOutsAtTheTopOfTheRangeAreCapped) {
  WorkerRun worker(dir_.path(), "w", server_, 2);
  const std::string started = dir_.file("started");
  ASSERT_TRUE(submit_jobs(
      server_, service_job("top", "s", "/bin/sh -c 'echo quick'", 2147483647) +
                   service_job("near-top", "s",
                               "/bin/sh -c 'touch " + started + "; sleep 1; echo slow'",
                               2147483643)));
  ASSERT_TRUE(wait_for_file(started, seconds(30))) << worker.log();
  bool capped = false;
  for (const pid_t executor : descendants_of(worker.pid())) {
    capped = capped || command_line_of(executor).find(" 86400 86400") != std::string::npos;
  }
  EXPECT_TRUE(capped);
  const auto hosts = by_host(collect_results(server_, 2, seconds(30)));
  ASSERT_EQ(hosts.size(), 2u) << worker.log();
  EXPECT_EQ(hosts.at("top").values.at("output"), "quick\\n") << hosts.at("top").line;
  EXPECT_EQ(hosts.at("near-top").values.at("output"), "slow\\n") << hosts.at("near-top").line;
  for (const auto& [host, result] : hosts) {
    EXPECT_EQ(result.values.at("return_code"), "0") << result.line;
    EXPECT_EQ(result.values.at("early_timeout"), "0") << result.line;
  }
  EXPECT_EQ(worker.stop(seconds(30)), std::optional<int>(0));
  EXPECT_EQ(files_below(worker.result_dir()), std::vector<std::string>{}) << worker.log();
}

// A process id read from the file a plugin wrote it to.
pid_t pid_in(const std::string& path) {
  const std::string text = read_file(path);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// Gone and reaped: no zombie left behind either.
bool wait_reaped(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos ? 0 : static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

// No plugin outlives its check: plugins of an executor killed with SIGKILL,
// of one replaced as stuck, and a daemon that a plugin left in a session of
// its own are all killed and reaped by the worker once their 6 s time-out
// and its grace have passed (instead of sleeping on under init). The time-out
// leaves a crowded machine room to start each plugin and let it write its
// pid before the executor's time-out could end it.
TEST_F(WorkerExecutorFaultsTest, NoPluginOutlivesItsCheck) {
  const std::string sleeper =
      write_script(dir_.file("sleeper"), "echo $$ > \"$1.new\"\nmv \"$1.new\" \"$1\"\nexec sleep 300\n");
  const std::string daemon = write_script(
      dir_.file("daemon"),
      "setsid " + sleeper + " \"$1\" </dev/null >/dev/null 2>&1 &\n"
      "while [ ! -s \"$1\" ]; do sleep 0.05; done\necho left a daemon\n");
  const std::vector<std::string> cases = {"killed", "stuck", "daemon"};
  struct Cleanup {
    std::vector<pid_t> pids;
    ~Cleanup() {
      for (const pid_t pid : pids) kill(pid, SIGKILL);
    }
  } cleanup;
  WorkerRun worker(dir_.path(), "w", server_, 3);
  std::string jobs;
  for (const auto& name : cases) {
    jobs += service_job(name, "s", (name == "daemon" ? daemon : sleeper) + " " + dir_.file("pid-" + name), 6);
  }
  ASSERT_TRUE(submit_jobs(server_, jobs));
  std::map<std::string, pid_t> plugins;
  for (const auto& name : cases) {
    ASSERT_TRUE(wait_for_file(dir_.file("pid-" + name), seconds(30))) << worker.log();
    plugins[name] = pid_in(dir_.file("pid-" + name));
    cleanup.pids.push_back(plugins[name]);
  }
  const pid_t killed_executor = parent_of(plugins["killed"]);
  const pid_t stuck_executor = parent_of(plugins["stuck"]);
  ASSERT_NE(killed_executor, worker.pid());
  ASSERT_NE(stuck_executor, worker.pid());
  cleanup.pids.push_back(stuck_executor);
  ASSERT_EQ(kill(killed_executor, SIGKILL), 0);
  ASSERT_EQ(kill(stuck_executor, SIGSTOP), 0);
  // The bound only a failure pays; the plugins end within 6 s + 5 s of
  // their start (the stuck one once its executor is replaced, after 11 s).
  for (const auto& name : cases) {
    EXPECT_TRUE(wait_reaped(plugins[name], seconds(40))) << name << "\n" << worker.log();
  }
  const auto hosts = by_host(collect_results(server_, cases.size(), seconds(40)));
  ASSERT_EQ(hosts.size(), cases.size()) << worker.log();
  EXPECT_EQ(hosts.at("killed").values.at("output"), "(fastprobe executor went away during the check)\\n");
  EXPECT_EQ(hosts.at("stuck").values.at("output"), "(Check Timed Out After 6 Seconds)\\n");
  EXPECT_EQ(hosts.at("daemon").values.at("output"), "left a daemon\\n");
  EXPECT_EQ(worker.stop(seconds(30)), std::optional<int>(0));
}

}  // namespace
