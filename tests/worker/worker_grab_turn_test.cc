// SPDX-License-Identifier: Apache-2.0
// A job that comes to an idle worker wakes one of its free slots, not every
// one: gearmand wakes each connection that sleeps on a queue, so one free
// slot at a time waits there.
#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/worker_bed.h"

namespace {

// The times the threads of `pid` went to sleep and were woken since they
// started: every wake-up of a slot for a job, a packet or a time-out.
long long voluntary_switches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* stream = opendir(tasks.c_str());
  if (stream == nullptr) return -1;
  long long total = 0;
  while (const dirent* entry = readdir(stream)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoll(line.substr(24));
    }
  }
  closedir(stream);
  return total;
}

TEST(WorkerGrabTurnTest, AJobWakesOneFreeSlotNotEvery) {
  TempDir dir;
  GearmanServer server(dir.path());
  // 32 slots, all free between the jobs.
  constexpr int kExecutors = 16;
  constexpr int kSlots = 2 * kExecutors;
  constexpr int kJobs = 12;
  WorkerRun worker(dir.path(), "a", server, kExecutors);
  ASSERT_TRUE(submit_jobs(server, service_job("warm", "svc", "/bin/true")));
  ASSERT_EQ(collect_results(server, 1, std::chrono::seconds(60)).size(), 1u) << worker.log();
  const long long before = voluntary_switches(worker.pid());
  for (int index = 0; index < kJobs; ++index) {
    const std::string host = "one-by-one" + std::to_string(index);
    ASSERT_TRUE(submit_jobs(server, service_job(host, "svc", "/bin/true")));
    ASSERT_EQ(collect_results(server, 1, std::chrono::seconds(60)).size(), 1u) << worker.log();
  }
  const long long per_job = (voluntary_switches(worker.pid()) - before) / kJobs;
  // A slot wakes a few times per job (the job, its executor's prompt, the
  // result's acceptance) and the worker's other threads now and then; with
  // every free slot waiting at gearmand, each of them wakes for every job
  // and asks for it in vain.
  EXPECT_LT(per_job, kSlots) << "wake-ups per job of a worker with " << kSlots << " slots";
}

}  // namespace
