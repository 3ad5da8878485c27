// SPDX-License-Identifier: Apache-2.0
// The worker's per-job log lines end to end: with --debug a job's line names
// its queue, check, return code, duration and ending; without, there is none.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/worker_bed.h"

namespace {

using std::chrono::seconds;

struct JobLogCase {
  const char* name;
  std::vector<std::string> options;
  bool expect_line;
};

void PrintTo(const JobLogCase& item, std::ostream* out) { *out << item.name; }

class WorkerJobLogTest : public testing::TestWithParam<JobLogCase> {};

TEST_P(WorkerJobLogTest, OneLinePerJobOnlyWhenAskedFor) {
  TempDir dir;
  GearmanServer server(dir.path());
  WorkerRun worker(dir.path(), "d", server, 1, GetParam().options);
  ASSERT_TRUE(worker.wait_log("started: ", 1, seconds(20))) << worker.log();
  ASSERT_TRUE(submit_jobs(server, service_job("web", "http", "/bin/sh -c 'echo bad; exit 2'") +
                                      host_job("db", "/bin/true")));
  ASSERT_EQ(collect_results(server, 2, seconds(30)).size(), 2u) << worker.log();
  const std::string service_line =
      ": job of queue service: service web/http: return code 2, ";
  const std::string host_line = ": job of queue service: host db: return code 0, ";
  if (GetParam().expect_line) {
    // The line follows the result's submission, maybe just after the
    // collector saw it.
    EXPECT_TRUE(worker.wait_log(service_line, 1, seconds(20))) << worker.log();
    EXPECT_TRUE(worker.wait_log(host_line, 1, seconds(20))) << worker.log();
    EXPECT_TRUE(worker.wait_log(" s: result submitted", 2, seconds(20))) << worker.log();
  } else {
    // Stopped, the worker has written all it will.
    ASSERT_EQ(worker.stop(seconds(20)), std::optional<int>(0)) << worker.log();
    EXPECT_EQ(worker.log().find(": job of queue "), std::string::npos) << worker.log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, WorkerJobLogTest,
    testing::Values(JobLogCase{"Debug", {"--debug"}, true}, JobLogCase{"Default", {}, false}),
    [](const testing::TestParamInfo<JobLogCase>& info) { return std::string(info.param.name); });

}  // namespace
