// SPDX-License-Identifier: Apache-2.0
#include "worker/undecodable_jobs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::chrono::seconds;
using Action = UndecodableJobs::Action;

// One step: a readable job ("") or an unreadable one with its handle, at a
// time in seconds from the start; what the worker is to do.
struct Step {
  int at;
  std::string handle;
  Action action;
  int pause;  // seconds; 0: none starts
};

struct Story {
  std::string name;
  std::vector<Step> steps;
};

std::vector<Step> handed_back(int at, int first, int count, int pause_at_end) {
  std::vector<Step> steps;
  for (int index = first; index < first + count; ++index) {
    const bool last = index == first + count - 1;
    steps.push_back({at, "H:" + std::to_string(index), Action::kHandBack, last ? pause_at_end : 0});
  }
  return steps;
}

std::vector<Step> joined(std::vector<std::vector<Step>> parts) {
  std::vector<Step> steps;
  for (auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
  return steps;
}

const Step kReadable{0, "", Action::kHandBack, 0};

TEST(UndecodableJobs, HandsBackPausesAndFailsWhatIsDamaged) {
  const std::vector<Story> stories = {
      {"ten in a row pause the worker; every one goes back", handed_back(0, 0, 10, 30)},
      {"nine and a readable one start over",
       joined({handed_back(0, 0, 9, 0), {kReadable}, handed_back(0, 9, 9, 0)})},
      {"the pause doubles while it goes on, up to ten minutes",
       joined({handed_back(0, 0, 10, 30), handed_back(31, 10, 10, 60),
               handed_back(92, 20, 10, 120), handed_back(213, 30, 10, 240),
               handed_back(454, 40, 10, 480), handed_back(935, 50, 10, 600),
               handed_back(1536, 60, 10, 600)})},
      {"a readable job brings the first pause back",
       joined({handed_back(0, 0, 10, 30), {{40, "", Action::kHandBack, 0}},
               handed_back(41, 10, 10, 30)})},
      {"jobs taken during a pause start no other",
       joined({handed_back(0, 0, 10, 30), handed_back(5, 10, 12, 0)})},
      // Nothing read well yet: the key may be what is wrong, so the job goes
      // back again.
      {"a job back again before any job read well goes back again",
       {{0, "H:1", Action::kHandBack, 0}, {0, "H:1", Action::kHandBack, 0}}},
      {"a job back again once others read well is failed",
       {{0, "H:1", Action::kHandBack, 0}, kReadable, {0, "H:1", Action::kFail, 0},
        {0, "H:2", Action::kHandBack, 0}}},
  };
  for (const Story& story : stories) {
    UndecodableJobs jobs;
    const auto start = UndecodableJobs::Clock::now();
    for (size_t index = 0; index < story.steps.size(); ++index) {
      const Step& step = story.steps[index];
      const auto now = start + seconds(step.at);
      if (step.handle.empty()) {
        jobs.readable();
        continue;
      }
      const auto verdict = jobs.unreadable(step.handle, now);
      EXPECT_EQ(verdict.action, step.action) << story.name << ", step " << index;
      EXPECT_EQ(verdict.pause.count(), step.pause) << story.name << ", step " << index;
      if (step.pause > 0) {
        EXPECT_EQ(jobs.paused_until(), now + seconds(step.pause)) << story.name;
      }
    }
  }
}

TEST(UndecodableJobs, ForgetsTheOldestHandlesBeyondItsMemory) {
  UndecodableJobs jobs;
  const auto far_future = UndecodableJobs::Clock::now() + seconds(1000000);
  for (size_t index = 0; index <= UndecodableJobs::kRemembered; ++index) {
    jobs.unreadable("H:" + std::to_string(index), UndecodableJobs::Clock::now());
  }
  jobs.readable();
  EXPECT_EQ(jobs.unreadable("H:1", far_future).action, Action::kFail);
  EXPECT_EQ(jobs.unreadable("H:0", far_future).action, Action::kHandBack);
}

}  // namespace
