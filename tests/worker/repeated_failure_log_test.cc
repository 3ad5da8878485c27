// SPDX-License-Identifier: Apache-2.0
#include "worker/repeated_failure_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Clock = RepeatedFailureLog::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Recorder {
  std::vector<std::string> lines;
  RepeatedFailureLog log{[this](const std::string& line) { lines.push_back(line); }};
};

// A job server down for 150 s with 16 slots retrying every 1.2 s gave
// about 2000 lines; now one when it starts, a count each minute, one at
// the end, when the first slot gets through.
TEST(RepeatedFailureLog, AnOutageOfSixteenSlotsGivesAStartTwoCountsAndAnEnd) {
  Recorder recorder;
  const Clock::time_point start{};
  long failures = 0;
  for (auto at = milliseconds(0); at < seconds(150); at += milliseconds(1200)) {
    for (int slot = 0; slot < 16; ++slot) {
      recorder.log.failed("gearmand a:1", slot, "connection refused", start + at);
      ++failures;
    }
  }
  for (int slot = 15; slot >= 0; --slot) {
    recorder.log.recovered("gearmand a:1", slot, "connected to gearmand again", start + seconds(152));
  }
  ASSERT_EQ(recorder.lines.size(), 4u) << testing::PrintToString(recorder.lines);
  EXPECT_EQ(recorder.lines[0],
            "gearmand a:1: connection refused (repeats counted once a minute until it ends)");
  EXPECT_EQ(recorder.lines[1].rfind("gearmand a:1: still failing after 60 s, ", 0), 0u)
      << recorder.lines[1];
  EXPECT_EQ(recorder.lines[2].rfind("gearmand a:1: still failing after 120 s, ", 0), 0u)
      << recorder.lines[2];
  EXPECT_EQ(recorder.lines[3], "gearmand a:1: connected to gearmand again after 152 s and " +
                                   std::to_string(failures) + " failure(s)");
}

TEST(RepeatedFailureLog, SubjectsAreCountedApartAndEachEpisodeStartsAfresh) {
  Recorder recorder;
  const Clock::time_point start{};
  recorder.log.failed("gearmand a:1", 0, "refused", start);
  recorder.log.failed("gearmand b:2", 0, "refused", start);
  recorder.log.recovered("gearmand b:2", 1, "back", start + seconds(1));  // never failed: nothing
  recorder.log.recovered("gearmand b:2", 0, "back", start + seconds(2));
  recorder.log.failed("gearmand b:2", 0, "refused again", start + seconds(3));
  const std::vector<std::string> expected = {
      "gearmand a:1: refused (repeats counted once a minute until it ends)",
      "gearmand b:2: refused (repeats counted once a minute until it ends)",
      "gearmand b:2: back after 2 s and 1 failure(s)",
      "gearmand b:2: refused again (repeats counted once a minute until it ends)",
  };
  EXPECT_EQ(recorder.lines, expected);
}

}  // namespace
