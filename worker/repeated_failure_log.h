// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

// Turns a failure met again and again (a job server that is down, results
// the servers do not take) into three kinds of log line per subject: one
// when it starts, a count at most once per interval while it lasts, and one
// when it ends, which is when the first reporter that met it gets through
// again. Safe to call from every thread.
class RepeatedFailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const std::string&)>;

  explicit RepeatedFailureLog(Sink sink, Clock::duration interval = std::chrono::minutes(1));

  // `reporter` (a slot) met the failure `detail` on `subject`.
  void failed(const std::string& subject, int reporter, const std::string& detail,
              Clock::time_point now = Clock::now());
  // `reporter` got through on `subject` again; `what` names that in the
  // closing line ("connected to gearmand again").
  void recovered(const std::string& subject, int reporter, const std::string& what,
                 Clock::time_point now = Clock::now());

 private:
  struct Episode {
    std::set<int> reporters;  // those that met it
    Clock::time_point started;
    Clock::time_point last_report;
    long total = 0;     // failures since the start
    long unreported = 0;  // failures since the last line
    std::string last_detail;
  };

  Sink sink_;
  Clock::duration interval_;
  std::mutex lock_;
  std::map<std::string, Episode> episodes_;
};

// The one the job slots and the server watcher share, writing to the
// worker's log.
RepeatedFailureLog& gearmand_failure_log();
