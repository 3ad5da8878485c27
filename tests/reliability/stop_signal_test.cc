// SPDX-License-Identifier: Apache-2.0
// A stop signal to the executor stops the whole plugin: a plugin run through
// the shell, and the program that shell runs, are gone with the executor.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "reliability/reliability_support.h"

namespace {

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsTheShellAndItsChildToo) {
  const int stop = GetParam();
  PidFile pids;
  ExecutorFixture fixture(0, 0);
  ASSERT_TRUE(fixture.executor->wait_for_prompts(1, 10s));
  // The shell records itself, then runs a second shell in the foreground that
  // records itself and becomes the long-running program.
  const std::string command = "echo $$ >> " + pids.path() + "; /bin/sh -c 'echo $$ >> " + pids.path() +
                              "; exec /bin/sleep 300'; echo not reached";
  ASSERT_TRUE(fixture.executor->send(format_request({"plugin", "svc", "0", command})));
  ASSERT_TRUE(pids.wait_for(2, 10s));

  ASSERT_EQ(kill(fixture.executor->pid(), stop), 0);
  const auto status = fixture.executor->wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << "executor still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  for (const pid_t pid : pids.pids()) {
    EXPECT_TRUE(wait_process_ended(pid, 10s)) << "process " << pid << " outlived the executor";
  }
  EXPECT_TRUE(list_directory(fixture.dir.path()).empty()) << "the stopped request was completed";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGQUIT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
