// SPDX-License-Identifier: Apache-2.0
#include "runner/wait_status.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <string>

namespace {

TEST(WaitStatusTest, Table) {
  struct Case {
    int wait_status;
    int32_t timeout;
    std::string output;  // as read from the plugin
    int return_code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {W_EXITCODE(0, 0), 5, "OK - fine\n", 0, "OK - fine\n"},
      {W_EXITCODE(2, 0), 5, "CRIT\nmore\n", 2, "CRIT\nmore\n"},
      {W_EXITCODE(255, 0), 5, "x", 255, "x"},
      {W_EXITCODE(2, 0), 5, "", 2, "(No output returned from plugin)\n"},
      {W_EXITCODE(0, 0), 5, "\nsecond line\n", 0, "(No output returned from plugin)\n"},
      {W_EXITCODE(127, 0), 5, "", 127, "(No output returned from plugin)\n"},
      {W_EXITCODE(0, 0), 5, " \n", 0, " \n"},
      {W_EXITCODE(0, SIGKILL), 5, "partial", 3, "(Check Timed Out After 5 Seconds)\n"},
      {W_EXITCODE(0, SIGKILL), 0, "", 3, "(Check Timed Out After 0 Seconds)\n"},
      {W_EXITCODE(0, SIGKILL), -2, "", 3, "(Check Timed Out After -2 Seconds)\n"},
      {W_EXITCODE(0, SIGKILL) | 0x80, 5, "", 3, "(Check Timed Out After 5 Seconds)\n"},
      {W_EXITCODE(0, SIGSEGV), 5, "out", 3, "(Check Plugin Died With Signal 11)\n"},
      {W_EXITCODE(0, SIGSEGV) | 0x80, 5, "", 3, "(Check Plugin Died With Signal 11)\n"},
      {W_EXITCODE(0, SIGPIPE), 5, "x", 3, "(Check Plugin Died With Signal 13)\n"},
      {W_EXITCODE(0, SIGTERM), 5, "x", 3, "(Check Plugin Died With Signal 15)\n"},
      // A stop status is no signal death: it counts as a normal end.
      {W_STOPCODE(SIGSTOP), 5, "x", SIGSTOP, "x"},
  };
  for (const auto& c : cases) {
    static CheckOutcome outcome;
    std::memset(&outcome, 0x55, sizeof outcome);
    std::strcpy(outcome.output, c.output.c_str());
    map_wait_status(c.wait_status, c.timeout, outcome);
    EXPECT_EQ(outcome.return_code, c.return_code) << "status " << std::hex << c.wait_status;
    EXPECT_EQ(std::string(outcome.output), c.expected) << "status " << std::hex << c.wait_status;
  }
}

// A /bin/sh -c child: its signal death is exit status 127, except SIGKILL,
// which stays a time-out; everything else passes unchanged.
TEST(ShellWaitStatusTest, Table) {
  struct Case {
    int shell_status;
    int plugin_status;
  };
  const std::vector<Case> cases = {
      {W_EXITCODE(0, 0), W_EXITCODE(0, 0)},
      {W_EXITCODE(42, 0), W_EXITCODE(42, 0)},
      {W_EXITCODE(127, 0), W_EXITCODE(127, 0)},
      {W_EXITCODE(0, SIGSEGV), W_EXITCODE(127, 0)},
      {W_EXITCODE(0, SIGSEGV) | 0x80, W_EXITCODE(127, 0)},
      {W_EXITCODE(0, SIGTERM), W_EXITCODE(127, 0)},
      {W_EXITCODE(0, SIGPIPE), W_EXITCODE(127, 0)},
      {W_EXITCODE(0, SIGKILL), W_EXITCODE(0, SIGKILL)},
      {W_STOPCODE(SIGSTOP), W_STOPCODE(SIGSTOP)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_wait_status(c.shell_status), c.plugin_status) << std::hex << c.shell_status;
  }
}

}  // namespace
