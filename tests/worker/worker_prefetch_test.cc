// SPDX-License-Identifier: Apache-2.0
// A worker whose checks take far longer than gearmand's round trips takes
// no job ahead of a free executor: the jobs it cannot start stay queued for
// the other workers of the queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "support/worker_bed.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(WorkerPrefetchTest, SlowChecksLeaveTheJobsItCannotStartQueued) {
  TempDir dir;
  GearmanServer server(dir.path());
  // One executor, and so one slot for it and one spare.
  WorkerRun worker(dir.path(), "a", server, 1);
  std::string jobs;
  for (int index = 0; index < 3; ++index) {
    jobs += service_job("slow" + std::to_string(index), "svc", "/bin/sleep 1");
  }
  ASSERT_TRUE(submit_jobs(server, jobs));
  // Three checks of a second, one after the other; look at what gearmand
  // has handed out meanwhile (bounded: the checks end within 4 s).
  long most_running = 0;
  long looks = 0;
  const auto until = Clock::now() + std::chrono::milliseconds(2500);
  while (Clock::now() < until) {
    const QueueStatus status = queue_status(server, "service");
    ASSERT_GE(status.running, 0) << "gearmand does not answer";
    most_running = std::max(most_running, status.running);
    ++looks;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(most_running, 1) << "jobs running at the worker at once, over " << looks << " looks";
  EXPECT_EQ(collect_results(server, 3, std::chrono::seconds(30)).size(), 3u) << worker.log();
}

}  // namespace
