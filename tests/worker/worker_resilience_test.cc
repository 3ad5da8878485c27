// SPDX-License-Identifier: Apache-2.0
// What the worker does when things go wrong around it: a second worker on the
// same queue, a worker killed in the middle of its checks, gearmand restarted,
// hostile jobs, and its own stop and log signals.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/result_files.h"
#include "support/worker_bed.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Jobs whose plugins leave a file "started-N" in `dir` and then wait for the
// file "go" there (bounded by the job's time-out), so that the test decides
// whether a check is still running when it stops gearmand or the worker,
// however slow the machine.
std::string marked_jobs(const std::string& dir, int count) {
  std::string jobs;
  for (int index = 0; index < count; ++index) {
    const std::string name = "job" + std::to_string(index);
    jobs += service_job(name, "s", "/bin/sh -c 'touch " + dir + "/started-" + name +
                                       "; while [ ! -e " + dir + "/go ]; do sleep 0.02; done" +
                                       "; echo done " + name + "'",
                        20);
  }
  return jobs;
}

// Lets the marked jobs' checks end; at the latest when it goes, so that a
// failed assertion does not leave the checks waiting for their time-out.
class Gate {
 public:
  explicit Gate(std::string dir) : path_(std::move(dir) + "/go") {}
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  void open() const { std::ofstream{path_}; }

 private:
  std::string path_;
};

size_t started_count(const std::string& dir) {
  size_t count = 0;
  for (const auto& name : list_directory(dir)) count += name.rfind("started-", 0) == 0;
  return count;
}

bool wait_started(const std::string& dir, size_t count, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (started_count(dir) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

std::set<std::string> hosts_of(const std::vector<CollectedResult>& results) {
  std::set<std::string> hosts;
  for (const auto& result : results) hosts.insert(result.values.count("host_name") ? result.values.at("host_name") : "?");
  return hosts;
}

std::set<std::string> job_names(int count) {
  std::set<std::string> names;
  for (int index = 0; index < count; ++index) names.insert("job" + std::to_string(index));
  return names;
}

class WorkerResilienceTest : public ::testing::Test {
 protected:
  // One warmed-up worker whose check ends while gearmand is down: its result
  // meets the outage. gearmand stays down.
  void finish_a_check_during_an_outage(WorkerRun& worker) {
    ASSERT_TRUE(submit_jobs(server_, service_job("warm", "s", "/bin/true")));
    ASSERT_EQ(collect_results(server_, 1, seconds(20)).size(), 1u) << worker.log();
    Gate gate(dir_.path());
    ASSERT_TRUE(submit_jobs(server_, marked_jobs(dir_.path(), 1)));
    ASSERT_TRUE(wait_started(dir_.path(), 1, seconds(20))) << worker.log();
    server_.stop();
    gate.open();
    ASSERT_TRUE(worker.wait_log("not accepted", 1, seconds(20))) << worker.log();
  }

  TempDir dir_;
  GearmanServer server_{dir_.path()};
};

TEST_F(WorkerResilienceTest, TwoWorkersShareAQueue) {
  WorkerRun first(dir_.path(), "one", server_, 2);
  WorkerRun second(dir_.path(), "two", server_, 2);
  Gate gate(dir_.path());
  constexpr int kJobs = 24;
  ASSERT_TRUE(submit_jobs(server_, marked_jobs(dir_.path(), kJobs)));
  // Four checks at once, where each worker runs two at most: both took jobs
  // (a worker still connecting when the jobs came would find none left).
  ASSERT_TRUE(wait_started(dir_.path(), 4, seconds(20))) << first.log() << second.log();
  gate.open();
  const auto results = collect_results(server_, kJobs, seconds(60));
  ASSERT_EQ(results.size(), static_cast<size_t>(kJobs)) << first.log() << second.log();
  EXPECT_EQ(hosts_of(results), job_names(kJobs));
  std::map<std::string, int> by_source;
  for (const auto& result : results) ++by_source[result.values.at("source")];
  EXPECT_GT(by_source["worker-one"], 0);
  EXPECT_GT(by_source["worker-two"], 0);
}

TEST_F(WorkerResilienceTest, JobsOfAKilledWorkerGoToTheOther) {
  constexpr int kJobs = 6;
  auto doomed = std::make_unique<WorkerRun>(dir_.path(), "doomed", server_, 3);
  Gate gate(dir_.path());
  ASSERT_TRUE(submit_jobs(server_, marked_jobs(dir_.path(), kJobs)));
  ASSERT_TRUE(wait_started(dir_.path(), 3, seconds(20))) << doomed->log();
  // Its checks end while it is held, so it submits none of them; its
  // executors then see it gone and leave, closing the output they share.
  ASSERT_TRUE(hold_process(doomed->pid(), seconds(10)));
  gate.open();
  doomed->crash();
  WorkerRun survivor(dir_.path(), "survivor", server_, 3);
  const auto results = collect_results(server_, kJobs, seconds(60));
  // Every job has a result, from the survivor: the taken ones came back.
  EXPECT_EQ(hosts_of(results), job_names(kJobs)) << survivor.log();
  for (const auto& result : results) EXPECT_EQ(result.values.at("source"), "worker-survivor");
  EXPECT_EQ(survivor.stop(seconds(20)), std::optional<int>(0));
}

TEST_F(WorkerResilienceTest, GearmandRestartedMidRun) {
  WorkerRun worker(dir_.path(), "w", server_, 2);
  // One round first, so the slots hold connections that the restart breaks.
  ASSERT_TRUE(submit_jobs(server_, service_job("warm-a", "s", "/bin/true") +
                                       service_job("warm-b", "s", "/bin/true")));
  ASSERT_EQ(collect_results(server_, 2, seconds(20)).size(), 2u) << worker.log();
  Gate gate(dir_.path());
  ASSERT_TRUE(submit_jobs(server_, marked_jobs(dir_.path(), 2)));
  ASSERT_TRUE(wait_started(dir_.path(), 2, seconds(20))) << worker.log();
  ASSERT_TRUE(server_.start_again());
  gate.open();
  // The running checks' jobs are gone with the old server, but their results
  // are retried until the new one takes them.
  const auto first = collect_results(server_, 2, seconds(40));
  EXPECT_EQ(hosts_of(first), job_names(2)) << worker.log();
  // gearmand away while the worker waits for jobs: it says so, retries, and
  // takes new jobs once the server is back.
  server_.stop();
  ASSERT_TRUE(worker.wait_log("connection lost or refused", 1, seconds(20))) << worker.log();
  ASSERT_TRUE(server_.start_again());
  ASSERT_TRUE(submit_jobs(server_, service_job("after", "s", "/bin/sh -c 'echo back'")));
  const auto second = collect_results(server_, 1, seconds(40));
  ASSERT_EQ(second.size(), 1u) << worker.log();
  EXPECT_EQ(second[0].values.at("output"), "back\\n");
  // A slot says it is back once its job has ended, which may be just after
  // the result reached the collector.
  EXPECT_TRUE(worker.wait_log("connected to gearmand again", 1, seconds(20))) << worker.log();
  const std::string log = worker.log();
  EXPECT_NE(log.find("not accepted"), std::string::npos) << log;
  EXPECT_NE(log.find("retrying in"), std::string::npos) << log;
  EXPECT_EQ(worker.stop(seconds(20)), std::optional<int>(0));
}

TEST_F(WorkerResilienceTest, AResultStaysOnDiskUntilGearmandTakesIt) {
  WorkerRun worker(dir_.path(), "w", server_, 1);
  finish_a_check_during_an_outage(worker);
  if (HasFatalFailure()) return;
  std::vector<std::string> kept;
  for (const auto& name : list_directory(worker.result_dir())) {
    if (name.rfind("p-", 0) == 0) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(result_field(read_file(worker.result_dir() + "/" + kept[0]), "output"),
            "done job0\\n");
  ASSERT_TRUE(server_.start_again());
  const auto results = collect_results(server_, 1, seconds(40));
  ASSERT_EQ(results.size(), 1u) << worker.log();
  EXPECT_EQ(results[0].values.at("output"), "done job0\\n");
  EXPECT_TRUE(worker.wait_log("accepted at attempt", 1, seconds(10)));
  EXPECT_NE(access((worker.result_dir() + "/" + kept[0]).c_str(), F_OK), 0);
}

TEST_F(WorkerResilienceTest, AResultThatMetAGearmandOutageArrivesOnce) {
  WorkerRun worker(dir_.path(), "w", server_, 1);
  finish_a_check_during_an_outage(worker);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(server_.start_again());
  // The core's side takes each result as soon as it is there, so a second
  // submission of the same result cannot merge into the first.
  std::vector<CollectedResult> results;
  std::thread core([&] { results = collect_results(server_, 2, seconds(60)); });
  const bool accepted = worker.wait_log("accepted at attempt", 1, seconds(40));
  // A marker result behind everything the worker sent: a doubled result
  // arrives before it.
  const bool marked = submit_jobs(
      server_,
      "type=active\nhost_name=marker\nstart_time=1\nfinish_time=1\nreturn_code=0\noutput=x\n",
      {"--queue", "check_results"});
  core.join();
  ASSERT_TRUE(accepted) << worker.log();
  ASSERT_TRUE(marked);
  std::vector<std::string> hosts;
  for (auto& result : results) hosts.push_back(result.values["host_name"]);
  EXPECT_EQ(hosts, (std::vector<std::string>{"job0", "marker"})) << worker.log();
}

TEST_F(WorkerResilienceTest, HostileJobsAreDroppedAndTheWorkerGoesOn) {
  WorkerRun worker(dir_.path(), "w", server_, 2);
  // A job that decodes first: a payload that does not is then damaged, not
  // a sign of this worker's settings.
  ASSERT_TRUE(submit_jobs(server_, service_job("warm", "s", "/bin/true")));
  ASSERT_EQ(collect_results(server_, 1, seconds(20)).size(), 1u) << worker.log();
  std::string garbage;
  for (int byte = 0; byte < 256; ++byte) garbage += static_cast<char>(byte);
  const std::string binary_text =
      std::string("type=service\nhost_name=h\0x\nservice_description=s\ncommand_line=/bin/true\n", 70);
  const std::vector<std::string> texts = {
      "\n",                                                    // empty
      "type=service\n",                                        // keys missing
      "type=service\nhost_name=h\ncommand_line=/bin/true\n",  // no service
      "type=mystery\nhost_name=h\ncommand_line=/bin/true\n",
      "type=host\nhost_name=h\ncommand_line=" + std::string(200000, 'x') + "\n",
      "type=host\nhost_name=" + std::string(5000, 'h') + "\ncommand_line=/bin/true\n",
      "type=host\nhost_name=h\ntimeout=-5\ncommand_line=/bin/true\n",
      "type=host\nhost_name=h\ntimeout=99999999999999999999\ncommand_line=/bin/true\n",
      binary_text,
      garbage,
  };
  std::string raw;
  // Not base64 at all, then each text as base64 of what it is.
  raw += "queue=service\t%%% not base64 %%%\n";
  raw += "queue=host\t" + std::string(100000, 'A') + "=\n";
  for (const auto& text : texts) {
    // base64 through the shell's own tool keeps the test free of a copy of
    // the encoder.
    std::ofstream(dir_.file("text")) << text;
    const std::string command = "base64 -w0 < " + dir_.file("text") + " > " + dir_.file("b64");
    ASSERT_EQ(std::system(command.c_str()), 0);
    raw += "queue=service\t" + read_file(dir_.file("b64")) + "\n";
  }
  ASSERT_TRUE(submit_jobs(server_, raw, {"--raw"}));
  ASSERT_TRUE(submit_jobs(server_, service_job("fine", "s", "/bin/sh -c 'echo still here'")));
  const auto results = collect_results(server_, 1, seconds(30));
  ASSERT_EQ(results.size(), 1u) << worker.log();
  EXPECT_EQ(results[0].values.at("host_name"), "fine");
  EXPECT_TRUE(worker.wait_log("undecodable", 12, seconds(10))) << worker.log();
  EXPECT_TRUE(collect_results(server_, 1, milliseconds(1000)).empty());
  EXPECT_EQ(worker.stop(seconds(20)), std::optional<int>(0));
}

// A result sent to a queue of check jobs would be taken as a job and lost; a
// CR in a name would reach the core as it came.
TEST_F(WorkerResilienceTest, HostileJobFieldsAreRefused) {
  WorkerRun worker(dir_.path(), "w", server_, 2, {"--hostgroup", "dmz"});
  auto with_result_queue = [](std::string job, const std::string& queue) {
    const std::string line = "result_queue=check_results";
    return job.replace(job.find(line), line.size(), "result_queue=" + queue);
  };
  const std::vector<std::string> looping = {"host", "service", "hostgroup_dmz",
                                            "servicegroup_other"};
  std::string jobs;
  for (const auto& queue : looping) {
    jobs += with_result_queue(
        service_job("to-" + queue, "s", "/bin/touch " + dir_.file("ran-" + queue)), queue);
  }
  jobs += service_job("cr\r", "s", "/bin/sh -c 'echo ran'");
  jobs += host_job("esc\x1b[0m", "/bin/sh -c 'echo ran'");
  jobs += service_job("fine", "s\r", "/bin/sh -c 'echo ran'");
  jobs += service_job("fine", "s", "/bin/sh -c 'echo ran'");
  ASSERT_TRUE(submit_jobs(server_, jobs));
  const auto results = collect_results(server_, looping.size() + 1, seconds(30));
  ASSERT_EQ(results.size(), looping.size() + 1) << worker.log();
  std::map<std::string, const CollectedResult*> by_host;
  for (const auto& result : results) by_host[result.values.at("host_name")] = &result;
  ASSERT_EQ(by_host.count("fine"), 1u) << worker.log();
  EXPECT_EQ(by_host["fine"]->values.at("output"), "ran\\n");
  for (const auto& queue : looping) {
    ASSERT_EQ(by_host.count("to-" + queue), 1u) << queue << "\n" << worker.log();
    const CollectedResult& result = *by_host["to-" + queue];
    EXPECT_EQ(result.values.at("return_code"), "3") << result.line;
    EXPECT_EQ(result.values.at("output"),
              "(fastprobe-worker: job refused: result_queue " + queue +
                  " is a queue of check jobs)\\n");
  }
  EXPECT_TRUE(worker.wait_log("holds a control character", 3, seconds(10))) << worker.log();
  // The refused checks never ran.
  for (const auto& name : list_directory(dir_.path())) EXPECT_NE(name.rfind("ran-", 0), 0u) << name;
  EXPECT_TRUE(collect_results(server_, 1, milliseconds(1000)).empty());
  EXPECT_EQ(worker.stop(seconds(20)), std::optional<int>(0));
}

// A worker with another key than the module's beside one with the right key:
// the jobs it cannot read go back to gearmand, it pauses, and the other
// worker runs them all.
TEST_F(WorkerResilienceTest, AWronglyKeyedWorkerLeavesTheQueueToTheOthers) {
  std::ofstream(dir_.file("key")) << "the module's key\n";
  std::ofstream(dir_.file("wrong-key")) << "a key from elsewhere\n";
  chmod(dir_.file("key").c_str(), 0600);
  chmod(dir_.file("wrong-key").c_str(), 0600);
  WorkerRun wrong(dir_.path(), "wrong", server_, 2, {"--key-file", dir_.file("wrong-key")});
  constexpr int kJobs = 200;
  ASSERT_TRUE(submit_jobs(server_, service_job("job{seq}", "s", "/bin/true"),
                          {"--key-file", dir_.file("key"), "--repeat", std::to_string(kJobs)}));
  // Alone at first, the wrongly keyed worker has every job to take.
  ASSERT_TRUE(wrong.wait_log("WARNING: 10 undecodable jobs in a row", 1, seconds(30)))
      << wrong.log();
  WorkerRun right(dir_.path(), "right", server_, 2, {"--key-file", dir_.file("key")});
  const auto results = collect_results(server_, kJobs, seconds(100), {"--key-file", dir_.file("key")});
  ASSERT_EQ(results.size(), static_cast<size_t>(kJobs)) << wrong.log();
  EXPECT_EQ(hosts_of(results), job_names(kJobs));
  for (const auto& result : results) EXPECT_EQ(result.values.at("source"), "worker-right");
  const std::string log = wrong.log();
  EXPECT_NE(log.find("taking no jobs for 30 s"), std::string::npos) << log;
  EXPECT_NE(log.find("back to gearmand for another worker: undecodable"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("dropped job"), std::string::npos) << log;
  EXPECT_EQ(wrong.stop(seconds(20)), std::optional<int>(0));
}

TEST_F(WorkerResilienceTest, StopFinishesAndSubmitsTheRunningChecks) {
  WorkerRun worker(dir_.path(), "w", server_, 2);
  Gate gate(dir_.path());
  ASSERT_TRUE(submit_jobs(server_, marked_jobs(dir_.path(), 2)));
  ASSERT_TRUE(wait_started(dir_.path(), 2, seconds(20))) << worker.log();
  const auto executors = descendants_of(worker.pid());
  // The checks end only once the worker is stopping.
  kill(worker.pid(), SIGTERM);
  ASSERT_TRUE(worker.wait_log("stopping on SIGTERM", 1, seconds(20))) << worker.log();
  gate.open();
  EXPECT_EQ(worker.stop(seconds(30)), std::optional<int>(0)) << worker.log();
  const auto results = collect_results(server_, 2, seconds(20));
  EXPECT_EQ(hosts_of(results), job_names(2)) << worker.log();
  for (const auto& result : results) EXPECT_EQ(result.values.at("return_code"), "0");
  for (const pid_t pid : executors) EXPECT_TRUE(process_ended(pid)) << pid;
  // Nothing left in the private directory but the executors' emptied homes,
  // which go with them.
  EXPECT_TRUE(list_directory(worker.result_dir()).empty());
}

TEST_F(WorkerResilienceTest, HangupReopensTheLog) {
  WorkerRun worker(dir_.path(), "w", server_, 1);
  ASSERT_EQ(rename(worker.log_path().c_str(), dir_.file("rotated.log").c_str()), 0);
  kill(worker.pid(), SIGHUP);
  ASSERT_TRUE(worker.wait_log("log reopened", 1, seconds(10)));
  EXPECT_NE(read_file(dir_.file("rotated.log")).find("started:"), std::string::npos);
}

TEST_F(WorkerResilienceTest, RefusesToStartOnAnUnsafeResultDirectoryOrKey) {
  mkdir(dir_.file("shared").c_str(), 0700);
  chmod(dir_.file("shared").c_str(), 0770);
  std::ofstream(dir_.file("open-key")) << "secret\n";
  chmod(dir_.file("open-key").c_str(), 0644);
  std::ofstream(dir_.file("nul-key")) << std::string(32, '\0') << "\n";
  chmod(dir_.file("nul-key").c_str(), 0600);
  std::ofstream(dir_.file("blank-key")) << " \t\r\nsecret\n";
  chmod(dir_.file("blank-key").c_str(), 0600);
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--result-dir", dir_.file("shared")}, "must be 0700"},
      {{"--key-file", dir_.file("open-key")}, "cannot start"},
      {{"--key-file", dir_.file("nul-key")}, "holds a NUL byte"},
      {{"--key-file", dir_.file("blank-key")}, "first line is empty or blank"},
      {{"--executor", "/nonexistent/fastprobe"}, "cannot be run"},
  };
  for (const auto& entry : cases) {
    ExecutorOptions options;
    options.program = FASTPROBE_WORKER_BINARY;
    options.arguments = {"--server", server_.address(), "--executor", FASTPROBE_BINARY,
                         "--result-dir", dir_.file("results")};
    options.arguments.insert(options.arguments.end(), entry.arguments.begin(),
                             entry.arguments.end());
    ExecutorProcess worker(options);
    const auto status = worker.wait_exit(seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(worker.error_output().find(entry.message), std::string::npos)
        << worker.error_output();
    EXPECT_EQ(worker.error_output().find("secret"), std::string::npos);
  }
}

TEST_F(WorkerResilienceTest, ASecondWorkerOnTheSameResultDirectoryRefusesToStart) {
  WorkerRun first(dir_.path(), "same", server_, 1);
  ExecutorOptions options;
  options.program = FASTPROBE_WORKER_BINARY;
  options.arguments = {"--server", server_.address(), "--executor", FASTPROBE_BINARY,
                       "--result-dir", first.result_dir()};
  ExecutorProcess second(options);
  const auto status = second.wait_exit(seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(second.error_output().find("in use by another worker"), std::string::npos)
      << second.error_output();
  EXPECT_FALSE(process_ended(first.pid()));
}

// Each worker removes and reads what lies in its result directory: two whose
// directories nest would take each other's results.
TEST_F(WorkerResilienceTest, NestedResultDirectoriesRefuseToStart) {
  WorkerRun first(dir_.path(), "outer", server_, 1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {first.result_dir() + "/inner", "lies inside " + first.result_dir()},
      {dir_.path(), "contains " + first.result_dir()},
  };
  for (const auto& [result_dir, message] : cases) {
    ExecutorOptions options;
    options.program = FASTPROBE_WORKER_BINARY;
    options.arguments = {"--server", server_.address(), "--executor", FASTPROBE_BINARY,
                         "--result-dir", result_dir};
    ExecutorProcess second(options);
    const auto status = second.wait_exit(seconds(10));
    ASSERT_TRUE(status.has_value()) << result_dir;
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(second.error_output().find(message), std::string::npos) << second.error_output();
  }
  // The first goes on: its result directory was not touched.
  ASSERT_TRUE(submit_jobs(server_, service_job("still", "s", "/bin/true")));
  EXPECT_EQ(collect_results(server_, 1, seconds(20)).size(), 1u) << first.log();
  EXPECT_FALSE(process_ended(first.pid()));
}

TEST_F(WorkerResilienceTest, VersionLine) {
  ExecutorOptions options;
  options.program = FASTPROBE_WORKER_BINARY;
  options.arguments = {"--version"};
  ExecutorProcess worker(options);
  ASSERT_TRUE(worker.wait_exit(seconds(10)).has_value());
  EXPECT_EQ(worker.output(), "fastprobe-worker 1.0.0\n");
}

}  // namespace
