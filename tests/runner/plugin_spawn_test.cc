// SPDX-License-Identifier: Apache-2.0
// The spawn seen from the executor's side: the child shares the caller's
// memory until it execs, so nothing of the caller's may change (command line,
// errno, signal mask), whether the exec works or fails.
#include "runner/plugin_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/unique_fd.h"

namespace {

struct SpawnCase {
  std::string command_line;
  bool use_shell;
  int exit_status;
  std::string output;
};

// Runs one case and reads the child's whole output; every wait is bounded by
// the child's own end (the commands end at once).
std::string spawn_and_reap(const SpawnCase& c, int* wait_status) {
  int pipe_fds[2];
  EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  UniqueFd null_input(open("/dev/null", O_RDONLY | O_CLOEXEC));

  char command_line[1024];
  std::snprintf(command_line, sizeof command_line, "%s", c.command_line.c_str());
  sigset_t caller_mask, mask_after;
  sigemptyset(&caller_mask);
  sigaddset(&caller_mask, SIGUSR1);
  sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
  errno = 1234;
  const pid_t pid =
      spawn_plugin(PluginLaunch{command_line, c.use_shell, write_end.get(), null_input.get()});
  const int errno_after = errno;
  sigprocmask(SIG_SETMASK, nullptr, &mask_after);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  EXPECT_GT(pid, 0);
  EXPECT_EQ(errno_after, 1234) << "errno written by the child";
  EXPECT_EQ(std::string(command_line), c.command_line) << "command line changed";
  EXPECT_EQ(sigismember(&mask_after, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&mask_after, SIGTERM), 0) << "mask of the spawn left behind";
  write_end.reset();
  std::string output;
  char buffer[256];
  for (ssize_t count; (count = read(read_end.get(), buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<size_t>(count));
  }
  if (pid > 0) {
    EXPECT_EQ(waitpid(pid, wait_status, 0), pid);
  }
  return output;
}

TEST(PluginSpawnTest, CallerStateStaysAsItWas) {
  const std::vector<SpawnCase> cases = {
      {"/bin/echo a  b\n", false, 0, "a b\n"},
      {"/nonexistent/plugin -w 1\n", false, 127, ""},
      {"echo $((6*7)); exit 3\n", true, 3, "42\n"},
      {"/nonexistent/plugin\n", true, 127, "sh: 1: /nonexistent/plugin: not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command_line);
    int wait_status = -1;
    const std::string output = spawn_and_reap(c, &wait_status);
    EXPECT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), c.exit_status);
    EXPECT_EQ(output, c.output);
  }
}

}  // namespace
