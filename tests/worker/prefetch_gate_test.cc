// SPDX-License-Identifier: Apache-2.0
#include "worker/prefetch_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::microseconds;

// `count` jobs whose checks take `check_us` and whose slots wait `gap_us`
// between one check and the next job.
struct Run {
  int count;
  long check_us;
  long gap_us;
};

struct Story {
  std::string name;
  std::vector<Run> runs;
  bool open;  // after the last run
};

void play(PrefetchGate& gate, const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    for (int index = 0; index < run.count; ++index) {
      gate.check_ran(microseconds(run.check_us));
      gate.job_came_after(microseconds(run.gap_us));
    }
  }
}

TEST(PrefetchGate, OpensOnlyWhileExecutorsWouldIdleBetweenChecks) {
  const std::vector<Story> stories = {
      {"nothing seen yet", {}, false},
      // A check of a second against round trips of a millisecond: a job
      // taken ahead would wait most of a second for an executor.
      {"long checks, quick round trips", {{50, 1000000, 1000}}, false},
      // Checks as quick as the round trips: the executors would idle half
      // the time.
      {"quick checks", {{50, 200, 250}}, true},
      {"just above an eighth", {{50, 8000, 1100}}, true},
      {"just below an eighth", {{50, 8000, 900}}, false},
      // Between an eighth and a sixteenth it stays as it was.
      {"opened, then a tenth", {{50, 200, 250}, {50, 10000, 1000}}, true},
      {"opened, then below a sixteenth", {{50, 200, 250}, {50, 10000, 400}}, false},
      // A quiet spell (jobs scarce) counts as one check's time per job, and
      // busy times close the gate again within a few dozen jobs.
      {"quiet spell, then busy", {{5, 10000, 60000000}, {40, 10000, 100}}, false},
      {"quiet spell", {{5, 10000, 60000000}}, true},
  };
  for (const Story& story : stories) {
    PrefetchGate gate;
    play(gate, story.runs);
    EXPECT_EQ(gate.open(), story.open) << story.name;
  }
}

TEST(PrefetchGate, AWaitingSpareSlotGoesOnWhenTheGateOpensOrTheWorkerStops) {
  PrefetchGate gate;
  std::atomic<bool> stopping{false};
  bool went_on = false;
  std::thread spare([&] { went_on = gate.wait_open(stopping); });
  play(gate, {{10, 200, 250}});
  spare.join();
  EXPECT_TRUE(went_on);

  PrefetchGate closed;
  bool stopped = false;
  std::thread waiting([&] { stopped = !closed.wait_open(stopping); });
  stopping = true;
  closed.wake_all();
  waiting.join();
  EXPECT_TRUE(stopped);
}

}  // namespace
