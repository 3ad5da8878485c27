// SPDX-License-Identifier: Apache-2.0
// No signal may act on a plugin's id once the plugin has been reaped: the
// system may already have given that id to another process. A preload
// strikes the alarm right after every reap and records every signal that
// then goes to a reaped id.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/executor_fixture.h"

namespace {

class ReapedPidTest : public ExecutorTest {};

TEST_F(ReapedPidTest, AnAlarmRightAfterTheReapReachesNoProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer runtime must come first among preloads; checked in the plain build";
#else
  TempDir log_dir;
  const std::string log = log_dir.file("kills.log");
  ExecutorOptions options;
  options.environment = {"LD_PRELOAD=" + test_program("reaped_pid_watch.so"),
                         "FASTPROBE_REAPED_KILL_LOG=" + log};
  std::vector<RequestLines> requests;
  for (int i = 0; i < 5; ++i) {
    requests.push_back(host_request("/bin/echo run " + std::to_string(i), "h" + std::to_string(i)));
  }
  const auto files = run_checks(requests, "30", "30", options);
  ASSERT_EQ(files.size(), requests.size());
  for (const auto& file : files) {
    EXPECT_EQ(return_code_of(file), 0) << file.content;
    EXPECT_EQ(output_of(file).rfind("run ", 0), 0u) << file.content;
  }
  EXPECT_EQ(access(log.c_str(), F_OK), -1) << "signals sent to reaped ids:\n" << read_file(log);
#endif
}

}  // namespace
