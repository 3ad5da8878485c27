// SPDX-License-Identifier: Apache-2.0
// Several executors writing into one result directory at once, as a core with
// several executors does: every request of every executor yields exactly one
// complete result with its marker, under a name no other request used, and
// no result carries another's data.

#include <map>
#include <set>
#include <string>

#include "reliability/reliability_support.h"

namespace {

TEST(ConcurrentExecutors, ShareOneResultDirectoryWithoutCollisionOrLoss) {
  constexpr int kExecutors = 4;
  constexpr size_t kRequestsEach = 1500;
  constexpr size_t kWindow = 64;
  TempDir dir;
  std::vector<std::unique_ptr<ExecutorProcess>> executors;
  for (int k = 0; k < kExecutors; ++k) {
    ExecutorOptions options;
    options.arguments = {dir.path(), "0", "30"};
    executors.push_back(std::make_unique<ExecutorProcess>(options));
  }
  auto request = [](int k, size_t i) {
    const std::string tag = "e" + std::to_string(k) + "-" + std::to_string(i);
    // Odd requests are host checks, so both layouts are mixed in the directory.
    return format_request({tag, i % 2 ? "" : "svc-" + tag, "0.0" + std::to_string(k),
                           "/bin/echo " + tag + " output"});
  };
  // Keep every executor busy: each gets a window of requests ahead of it.
  std::vector<size_t> sent(kExecutors, 0);
  for (size_t done = 0; done < kRequestsEach;) {
    done = std::min(kRequestsEach, done + kWindow / 2);
    for (int k = 0; k < kExecutors; ++k) {
      std::string batch;
      for (; sent[k] < std::min(kRequestsEach, done + kWindow / 2); ++sent[k]) batch += request(k, sent[k]);
      ASSERT_TRUE(executors[k]->send(batch));
    }
    for (int k = 0; k < kExecutors; ++k) {
      ASSERT_TRUE(executors[k]->wait_for_prompts(done + 1, 120s)) << "executor " << k << " stuck";
    }
  }
  ASSERT_TRUE(wait_for_markers(dir.path(), kExecutors * kRequestsEach, 30s));

  std::map<std::string, int> seen;
  std::set<pid_t> writers;
  for (const auto& file : read_result_files(dir.path())) {
    ASSERT_TRUE(file.has_marker) << file.path;
    const ParsedResult result = parse_result(file.content);
    ASSERT_TRUE(result.complete) << result.why << "\n" << file.content;
    const std::string& tag = result.host_name;
    EXPECT_EQ(result.output, tag + " output\n");
    const size_t number = std::stoul(tag.substr(tag.find('-') + 1));
    EXPECT_EQ(result.has_service, number % 2 == 0) << tag;
    if (result.has_service) {
      EXPECT_EQ(result.service_description, "svc-" + tag);
    }
    ++seen[tag];
    writers.insert(result.executor_pid);
  }
  EXPECT_EQ(seen.size(), kExecutors * kRequestsEach);
  for (const auto& [tag, count] : seen) EXPECT_EQ(count, 1) << tag;
  EXPECT_EQ(writers.size(), static_cast<size_t>(kExecutors));
  for (auto& executor : executors) {
    executor->close_input();
    const auto status = executor->wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }
}

}  // namespace
