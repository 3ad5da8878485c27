// SPDX-License-Identifier: Apache-2.0
// A few thousand checks of mixed outcomes through one worker while its
// executors are killed (idle and busy), gearmand is stopped and started again
// and the worker is sent SIGHUP. Whatever happens, every check that ran gets
// exactly one result, and every result is its own job's.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/result_files.h"
#include "support/worker_bed.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kRounds = 6;
constexpr int kJobsPerRound = 500;
constexpr int kExecutors = 4;

// What the job with number `index` does: most end at once with one of the
// four states, some take a while (so that executors are busy when they are
// killed), a few outlive their time-out.
struct JobKind {
  int return_code;
  const char* pause;
  int timeout;
};
JobKind kind_of(int index) {
  if (index % 100 == 7) return {0, "3", 1};
  if (index % 10 == 3) return {0, "0.2", 10};
  return {index % 4, "0", 10};
}

std::string host_of(int index) { return "h" + std::to_string(index); }

double wall_clock_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// When busy executors were killed: from just before the first kill to just
// after the last.
struct KillSpan {
  double from;
  double to;
};

// The worker's executors that are running a plugin (busy) or not (idle).
std::vector<pid_t> executors_of(pid_t worker, bool busy) {
  std::vector<pid_t> found;
  for (const pid_t child : descendants_of(worker)) {
    const std::string name = read_file("/proc/" + std::to_string(child) + "/cmdline");
    if (name.rfind(FASTPROBE_BINARY, 0) != 0) continue;
    std::string children;
    for (const auto& entry : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(child) + "/task", std::filesystem::directory_options::skip_permission_denied)) {
      children += read_file(entry.path().string() + "/children");
    }
    if (children.empty() != busy) found.push_back(child);
  }
  return found;
}

class WorkerFaultInjectionHeavyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(ran_.c_str(), 0700);
    plugin_ = dir_.file("plugin");
    std::ofstream(plugin_) << "#!/bin/sh\n: > \"" << ran_ << "/$1\"\n"
                           << "[ \"$3\" = 0 ] || sleep \"$3\"\necho \"m-$1\"\nexit \"$2\"\n";
    chmod(plugin_.c_str(), 0755);
  }

  std::string jobs_of_round(int round) const {
    std::string jobs;
    for (int index = round * kJobsPerRound; index < (round + 1) * kJobsPerRound; ++index) {
      const JobKind kind = kind_of(index);
      jobs += service_job(host_of(index), "s" + std::to_string(index),
                          plugin_ + " " + host_of(index) + " " + std::to_string(kind.return_code) +
                              " " + kind.pause,
                          kind.timeout);
    }
    return jobs;
  }

  size_t ran_count() const { return list_directory(ran_).size(); }

  bool wait_ran(size_t count, milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (ran_count() < count) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }

  void take(const std::vector<CollectedResult>& results) {
    for (const auto& result : results) {
      const auto host = result.values.find("host_name");
      ++counts_[host == result.values.end() ? "?" : host->second];
      results_.push_back(result);
    }
  }

  // Collects until every check that ran has a result (or `limit` passed).
  void collect_what_ran(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      size_t missing = 0;
      for (const auto& host : list_directory(ran_)) missing += counts_.count(host) == 0;
      if (missing == 0 || Clock::now() >= deadline) return;
      take(collect_results(server_, missing, seconds(5)));
    }
  }

  TempDir dir_;
  GearmanServer server_{dir_.path()};
  std::string ran_ = dir_.file("ran");
  std::string plugin_;
  std::map<std::string, int> counts_;
  std::vector<CollectedResult> results_;
  std::vector<KillSpan> busy_kills_;
};

// Whether the check of `result` was under way (between the worker's start of
// it and its result) while busy executors were killed. That is not only a
// check of the round that killed them: a job the worker held through
// gearmand's outage may run into the next round's kill.
bool ran_through_a_kill(const CollectedResult& result, const std::vector<KillSpan>& kills) {
  const double start = std::stod(result.values.at("start_time"));
  const double finish = std::stod(result.values.at("finish_time"));
  for (const KillSpan& kill : kills) {
    if (start <= kill.to && finish >= kill.from) return true;
  }
  return false;
}

TEST_F(WorkerFaultInjectionHeavyTest, EveryCheckThatRanHasExactlyOneResultOfItsOwn) {
  auto worker = std::make_unique<WorkerRun>(dir_.path(), "w", server_, kExecutors);
  // A worker held with SIGSTOP when an assertion ends the test must be able
  // to stop.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{worker->pid()};
  for (int round = 0; round < kRounds; ++round) {
    const size_t ran_before = ran_count();
    if (round == 1 || round == 5) {
      // Idle executors killed between rounds: the next jobs must not notice.
      for (const pid_t executor : executors_of(worker->pid(), false)) kill(executor, SIGKILL);
    }
    ASSERT_TRUE(submit_jobs(server_, jobs_of_round(round))) << "round " << round;
    ASSERT_TRUE(wait_ran(ran_before + kJobsPerRound / 5, seconds(60))) << worker->log();
    if (round == 2 || round == 5) {
      const double from = wall_clock_now();
      for (const pid_t executor : executors_of(worker->pid(), true)) kill(executor, SIGKILL);
      busy_kills_.push_back({from, wall_clock_now()});
    }
    if (round == 3 || round == 5) {
      for (int hangup = 0; hangup < 3; ++hangup) kill(worker->pid(), SIGHUP);
    }
    if (round == 4) {
      // gearmand away in the middle of the round. The results it holds are
      // taken first (they would go with it: that loss is gearmand's), with
      // the worker held meanwhile; the jobs still queued go with it unrun.
      ASSERT_TRUE(hold_process(worker->pid(), seconds(10)));
      const long waiting = queue_status(server_, "check_results").total;
      ASSERT_GE(waiting, 0);
      take(collect_results(server_, static_cast<size_t>(waiting), seconds(30)));
      server_.stop();
      ASSERT_EQ(kill(worker->pid(), SIGCONT), 0);
      // The worker meets the outage: a slot waiting for a job or one
      // submitting a result says so.
      const auto deadline = Clock::now() + seconds(20);
      while (worker->log().find("connection lost or refused") == std::string::npos &&
             worker->log().find("not accepted") == std::string::npos) {
        ASSERT_LT(Clock::now(), deadline) << worker->log();
        std::this_thread::sleep_for(milliseconds(20));
      }
      ASSERT_TRUE(server_.start_again());
      collect_what_ran(seconds(60));
    } else {
      take(collect_results(server_, kJobsPerRound, seconds(90)));
    }
    std::cout << "round " << round << ": " << results_.size() << " results so far\n" << std::flush;
  }
  ASSERT_EQ(worker->stop(seconds(60)), std::optional<int>(0)) << worker->log();
  // Results that came after the last collection.
  const long late = queue_status(server_, "check_results").total;
  ASSERT_GE(late, 0);
  if (late > 0) take(collect_results(server_, static_cast<size_t>(late), seconds(30)));

  // Every check that ran has exactly one result; no job has two.
  for (const auto& host : list_directory(ran_)) {
    EXPECT_EQ(counts_[host], 1) << host;
  }
  for (const auto& [host, count] : counts_) EXPECT_EQ(count, 1) << host;
  // Each result is its own: its host, its service and its plugin's marker,
  // or the text of a check that could not end well: a time-out naming the
  // job's own, an executor that went away only for a check that was
  // under way while busy executors were killed (never for the idle ones
  // killed before rounds 1 and 5).
  size_t unknown = 0;
  std::vector<std::string> odd_hosts;
  for (const auto& result : results_) {
    const std::string host = result.values.at("host_name");
    const int index = std::stoi(host.substr(1));
    const int round = index / kJobsPerRound;
    EXPECT_EQ(result.values.at("service_description"), "s" + std::to_string(index)) << result.line;
    const std::string& output = result.values.at("output");
    if (output == "m-" + host + "\\n") {
      EXPECT_EQ(result.values.at("return_code"), std::to_string(kind_of(index).return_code))
          << result.line;
      continue;
    }
    ++unknown;
    EXPECT_EQ(result.values.at("return_code"), "3") << result.line;
    // Any check may meet its own time-out on a crowded machine (one that
    // should end at once as well, when its plugin gets no processor for
    // that long), and the text names that time-out; the checks that outlive
    // theirs always do.
    const std::string own_timeout =
        "(Check Timed Out After " + std::to_string(kind_of(index).timeout) + " Seconds)\\n";
    const bool timed_out = output == own_timeout;
    const bool killed = output == "(fastprobe executor went away during the check)\\n" &&
                        ran_through_a_kill(result, busy_kills_);
    if (!timed_out && !killed) odd_hosts.push_back(host);
    EXPECT_TRUE(timed_out || killed)
        << host << " (round " << round << "): expected m-" << host << "\\n"
        << ", " << own_timeout
        << (ran_through_a_kill(result, busy_kills_)
                ? ", (fastprobe executor went away during the check)\\n"
                : "")
        << "; got " << output << "\n"
        << result.line;
  }
  // What the worker said about the checks whose text is none of those.
  for (const auto& host : odd_hosts) {
    std::istringstream log(worker->log());
    for (std::string line; std::getline(log, line);) {
      if (line.find("check " + host + "/") != std::string::npos) std::cout << line << "\n";
    }
  }
  std::cout << results_.size() << " results, " << ran_count() << " checks ran, " << unknown
            << " of them ended by a time-out or a killed executor\n";
  // Nothing of the run is left: no plugin, no file in the result directory.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string command = read_file(entry.path().string() + "/cmdline");
    EXPECT_EQ(command.find(plugin_), std::string::npos) << entry.path();
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(worker->result_dir())) {
    if (!entry.is_directory()) files.push_back(entry.path().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{});
}

}  // namespace
