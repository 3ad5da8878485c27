// SPDX-License-Identifier: Apache-2.0
#include "worker/repeated_failure_log.h"

#include <utility>

#include "worker/worker_log.h"

namespace {

std::string seconds_between(RepeatedFailureLog::Clock::time_point from,
                            RepeatedFailureLog::Clock::time_point to) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(to - from).count()) + " s";
}

}  // namespace

RepeatedFailureLog::RepeatedFailureLog(Sink sink, Clock::duration interval)
    : sink_(std::move(sink)), interval_(interval) {}

void RepeatedFailureLog::failed(const std::string& subject, int reporter, const std::string& detail,
                                Clock::time_point now) {
  std::string line;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto [entry, fresh] = episodes_.try_emplace(subject);
    Episode& episode = entry->second;
    episode.reporters.insert(reporter);
    episode.last_detail = detail;
    ++episode.total;
    if (fresh) {
      episode.started = episode.last_report = now;
      line = subject + ": " + detail + " (repeats counted once a minute until it ends)";
    } else if (++episode.unreported > 0 && now - episode.last_report >= interval_) {
      line = subject + ": still failing after " + seconds_between(episode.started, now) + ", " +
             std::to_string(episode.unreported) + " more failure(s) in the last " +
             seconds_between(episode.last_report, now) + "; last: " + detail;
      episode.unreported = 0;
      episode.last_report = now;
    }
  }
  if (!line.empty()) sink_(line);
}

void RepeatedFailureLog::recovered(const std::string& subject, int reporter, const std::string& what,
                                   Clock::time_point now) {
  std::string line;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto entry = episodes_.find(subject);
    // The first one through ends it: the others, still waiting out their
    // back-off, get through at their next attempt without failing again.
    if (entry == episodes_.end() || entry->second.reporters.count(reporter) == 0) return;
    line = subject + ": " + what + " after " + seconds_between(entry->second.started, now) + " and " +
           std::to_string(entry->second.total) + " failure(s)";
    episodes_.erase(entry);
  }
  sink_(line);
}

RepeatedFailureLog& gearmand_failure_log() {
  static RepeatedFailureLog log(log_line);
  return log;
}
