// SPDX-License-Identifier: Apache-2.0
// The worker between a gearmand of the test's own and the real executor: the
// submitter plays the core's module, putting jobs in and taking results out.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/worker_bed.h"

namespace {

using std::chrono::seconds;

const CollectedResult* find_result(const std::vector<CollectedResult>& results,
                                   const std::string& host) {
  for (const auto& result : results) {
    auto found = result.values.find("host_name");
    if (found != result.values.end() && found->second == host) return &result;
  }
  return nullptr;
}

class WorkerChecksTest : public ::testing::Test {
 protected:
  TempDir dir_;
  GearmanServer server_{dir_.path()};
};

TEST_F(WorkerChecksTest, EveryOutcomeOfServiceAndHostChecks) {
  struct Case {
    std::string host;
    bool service;
    std::string command;
    int timeout;
    std::string return_code;
    std::string early_timeout;
    std::string output;  // escaped, as sent
  };
  const std::vector<Case> cases = {
      {"ok", true, "/bin/sh -c 'echo fine; exit 0'", 10, "0", "0", "fine\\n"},
      {"warning", true, "/bin/sh -c 'echo meh; exit 1'", 10, "1", "0", "meh\\n"},
      {"critical", true, "/bin/sh -c 'echo bad; exit 2'", 10, "2", "0", "bad\\n"},
      {"unknown", true, "/bin/sh -c 'echo what; exit 3'", 10, "3", "0", "what\\n"},
      {"slow", true, "/bin/sleep 30", 1, "3", "1", "(Check Timed Out After 1 Seconds)\\n"},
      {"missing", true, "/nonexistent/check_nothing -H x", 10, "127", "0", ""},
      {"lines", true, "/usr/bin/printf 'one\\\\two\\nthree|perf=1\\n'", 10, "0", "0",
       "one\\\\two\\nthree|perf=1\\n"},
      {"quiet", true, "/bin/true", 10, "0", "0", "(No output returned from plugin)\\n"},
      {"host-up", false, "/bin/sh -c 'echo up'", 10, "0", "0", "up\\n"},
      {"host-down", false, "/bin/sh -c 'echo down; exit 2'", 10, "2", "0", "down\\n"},
      {"host-slow", false, "/bin/sleep 30", 2, "3", "1", "(Check Timed Out After 2 Seconds)\\n"},
  };
  WorkerRun worker(dir_.path(), "a", server_, 4);
  std::string jobs;
  for (const auto& entry : cases) {
    jobs += entry.service ? service_job(entry.host, "svc-" + entry.host, entry.command, entry.timeout)
                          : host_job(entry.host, entry.command, entry.timeout);
  }
  ASSERT_TRUE(submit_jobs(server_, jobs));
  // Returns as soon as every result is in; the limit only bounds a failure.
  const auto results = collect_results(server_, cases.size(), seconds(120));
  std::string missing;
  for (const auto& entry : cases) {
    if (find_result(results, entry.host) == nullptr) missing += " " + entry.host;
  }
  ASSERT_EQ(results.size(), cases.size()) << "missing:" << missing << "\n" << worker.log();
  for (const auto& entry : cases) {
    const CollectedResult* result = find_result(results, entry.host);
    ASSERT_NE(result, nullptr) << entry.host;
    const std::vector<std::string> keys =
        entry.service
            ? std::vector<std::string>{"type", "host_name", "service_description",
                                       "core_start_time", "start_time", "finish_time", "latency",
                                       "return_code", "exited_ok", "early_timeout", "source",
                                       "output"}
            : std::vector<std::string>{"type", "host_name", "core_start_time", "start_time",
                                       "finish_time", "latency", "return_code", "exited_ok",
                                       "early_timeout", "source", "output"};
    EXPECT_EQ(result->keys, keys) << result->line;
    auto value = [&](const std::string& key) { return result->values.at(key); };
    EXPECT_EQ(value("type"), "active");
    if (entry.service) {
      EXPECT_EQ(value("service_description"), "svc-" + entry.host);
    }
    EXPECT_EQ(value("core_start_time"), "1700000001.000000");
    EXPECT_EQ(value("latency"), "0.750000");
    EXPECT_LE(std::stod(value("start_time")), std::stod(value("finish_time")));
    EXPECT_EQ(value("return_code"), entry.return_code) << result->line;
    EXPECT_EQ(value("exited_ok"), "1");
    EXPECT_EQ(value("early_timeout"), entry.early_timeout) << result->line;
    EXPECT_EQ(value("source"), "worker-a");
    if (!entry.output.empty()) {
      EXPECT_EQ(value("output"), entry.output) << entry.host;
    }
    EXPECT_FALSE(value("output").empty());
  }
  EXPECT_EQ(worker.stop(seconds(20)), std::optional<int>(0));
  // Every result file was taken up and removed, and so were the executors.
  EXPECT_TRUE(descendants_of(worker.pid()).empty());
}

// Executors serve a class of time-outs (the next power of two); each job
// still ends at its own, with its own number in the text.
TEST_F(WorkerChecksTest, AJobsOwnTimeOutEndsItsCheck) {
  struct Case {
    std::string host;
    int timeout;
    int executor_timeout;
  };
  const std::vector<Case> cases = {{"five", 5, 8}, {"six", 6, 8}, {"nine", 9, 16}};
  WorkerRun worker(dir_.path(), "a", server_, 3);
  std::string jobs;
  for (const auto& entry : cases) {
    jobs += service_job(entry.host, "s", "/bin/sleep 30", entry.timeout);
  }
  ASSERT_TRUE(submit_jobs(server_, jobs));
  const auto results = collect_results(server_, cases.size(), seconds(60));
  ASSERT_EQ(results.size(), cases.size()) << worker.log();
  for (const auto& entry : cases) {
    const CollectedResult* result = find_result(results, entry.host);
    ASSERT_NE(result, nullptr) << entry.host;
    EXPECT_EQ(result->values.at("output"),
              "(Check Timed Out After " + std::to_string(entry.timeout) + " Seconds)\\n");
    EXPECT_EQ(result->values.at("return_code"), "3");
    EXPECT_EQ(result->values.at("early_timeout"), "1");
    // Ended at the job's time-out, before the executor's own would have.
    const double took =
        std::stod(result->values.at("finish_time")) - std::stod(result->values.at("start_time"));
    EXPECT_GE(took, entry.timeout - 0.1) << result->line;
    EXPECT_LT(took, entry.executor_timeout) << result->line;
  }
}

TEST_F(WorkerChecksTest, KeyedJobsAndAWrongKey) {
  std::ofstream(dir_.file("key")) << "a shared secret of the core\n";
  std::ofstream(dir_.file("other-key")) << "somebody else's secret\n";
  chmod(dir_.file("key").c_str(), 0600);
  chmod(dir_.file("other-key").c_str(), 0600);
  WorkerRun worker(dir_.path(), "k", server_, 2, {"--key-file", dir_.file("key")});
  // A first job that decodes shows the key fits; after that a job that does
  // not is handed back once, and failed when it comes again.
  ASSERT_TRUE(submit_jobs(server_, service_job("first", "s", "/bin/true"),
                          {"--key-file", dir_.file("key")}));
  ASSERT_EQ(collect_results(server_, 1, seconds(20), {"--key-file", dir_.file("key")}).size(), 1u)
      << worker.log();
  ASSERT_TRUE(submit_jobs(server_, service_job("wrong", "s", "/bin/sh -c 'echo no'"),
                          {"--key-file", dir_.file("other-key")}));
  ASSERT_TRUE(submit_jobs(server_, service_job("plain", "s", "/bin/sh -c 'echo no'")));
  ASSERT_TRUE(worker.wait_log("dropped job", 2, seconds(20))) << worker.log();
  EXPECT_TRUE(worker.wait_log("back to gearmand for another worker: undecodable", 2, seconds(1)))
      << worker.log();
  ASSERT_TRUE(submit_jobs(server_, service_job("keyed", "s", "/bin/sh -c 'echo secret ok'"),
                          {"--key-file", dir_.file("key")}));
  const auto results = collect_results(server_, 1, seconds(20), {"--key-file", dir_.file("key")});
  ASSERT_EQ(results.size(), 1u) << worker.log();
  EXPECT_EQ(results[0].values.at("host_name"), "keyed") << results[0].line;
  EXPECT_EQ(results[0].values.at("output"), "secret ok\\n");
  // Nothing else came back, and the key never reached the log.
  EXPECT_TRUE(collect_results(server_, 1, std::chrono::milliseconds(1500)).empty());
  const std::string log = worker.log();
  EXPECT_EQ(log.find("shared secret"), std::string::npos) << log;
  EXPECT_NE(log.find("dropped job"), std::string::npos) << log;
  EXPECT_EQ(worker.stop(seconds(20)), std::optional<int>(0));
}

// A worker set up for a host group as the documentation shows still runs the
// ordinary checks.
TEST_F(WorkerChecksTest, GroupQueuesAddToHostAndService) {
  std::ofstream(dir_.file("worker.conf")) << "hostgroup = dmz\n";
  WorkerRun worker(dir_.path(), "g", server_, 2,
                   {"--config", dir_.file("worker.conf"), "--servicegroup", "web"});
  const std::vector<std::pair<std::string, std::string>> queues = {
      {"host", "plain-host"},
      {"service", "plain-service"},
      {"hostgroup_dmz", "dmz-host"},
      {"servicegroup_web", "web-service"},
  };
  std::string jobs;
  for (const auto& [queue, host] : queues) {
    jobs += "queue=" + queue + "\n" +
            (queue.find("host") != std::string::npos ? host_job(host, "/bin/true")
                                                     : service_job(host, "s", "/bin/true"));
  }
  ASSERT_TRUE(submit_jobs(server_, jobs));
  const auto results = collect_results(server_, queues.size(), seconds(30));
  for (const auto& [queue, host] : queues) {
    EXPECT_NE(find_result(results, host), nullptr) << queue << "\n" << worker.log();
  }
  EXPECT_NE(worker.log().find("queues host,service,hostgroup_dmz,servicegroup_web,"),
            std::string::npos)
      << worker.log();
  EXPECT_EQ(worker.stop(seconds(20)), std::optional<int>(0));
}

// The module strips trailing white space from its key: a key file written on
// another system (CR LF) or by hand (trailing blanks) must give the same key.
TEST_F(WorkerChecksTest, KeyFileReadAsTheModuleReadsIt) {
  struct Case {
    std::string name;
    std::string worker_key;  // the worker's key file
    std::string module_key;  // what the module encrypts with
    bool warned;             // the key is longer than 32 bytes
  };
  const std::string long_key(40, 'k');
  const std::vector<Case> cases = {
      {"crlf", "a shared secret\r\n", "a shared secret\n", false},
      {"blanks", "a shared secret \t \n", "a shared secret", false},
      {"long", long_key + "\r\n", long_key.substr(0, 32), true},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    const std::string worker_key = dir_.file("worker-" + entry.name + ".key");
    const std::string module_key = dir_.file("module-" + entry.name + ".key");
    std::ofstream(worker_key) << entry.worker_key;
    std::ofstream(module_key) << entry.module_key;
    chmod(worker_key.c_str(), 0600);
    chmod(module_key.c_str(), 0600);
    WorkerRun worker(dir_.path(), entry.name, server_, 1, {"--key-file", worker_key});
    ASSERT_TRUE(submit_jobs(server_, service_job(entry.name, "s", "/bin/sh -c 'echo keyed'"),
                            {"--key-file", module_key}));
    const auto results = collect_results(server_, 1, seconds(20), {"--key-file", module_key});
    ASSERT_EQ(results.size(), 1u) << worker.log();
    EXPECT_EQ(results[0].values.at("host_name"), entry.name) << results[0].line;
    EXPECT_EQ(results[0].values.at("output"), "keyed\\n");
    const std::string log = worker.log();
    EXPECT_EQ(log.find("only its first 32 count") != std::string::npos, entry.warned) << log;
    EXPECT_EQ(log.find("kkkk"), std::string::npos) << log;
    EXPECT_EQ(worker.stop(seconds(20)), std::optional<int>(0));
  }
}

TEST_F(WorkerChecksTest, BuiltInCheckOfLoopbackAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the built-in check needs root or the raw-socket capability";
  WorkerRun worker(dir_.path(), "icmp", server_, 1);
  const std::string stand_in = std::string(SOURCE_DIR) + "/tools/examples/plugins/check_icmp";
  ASSERT_TRUE(submit_jobs(server_, host_job("loopback", stand_in + " -H 127.0.0.1 -w 500,20% -c 900,60%"),
                          {"--queue", "host"}));
  const auto results = collect_results(server_, 1, seconds(20));
  ASSERT_EQ(results.size(), 1u) << worker.log();
  EXPECT_EQ(results[0].values.at("return_code"), "0") << results[0].line;
  // The stand-in plugin would say that it ran instead of the built-in check.
  EXPECT_NE(results[0].values.at("output").find("OK - 127.0.0.1"), std::string::npos)
      << results[0].line;
}

}  // namespace
