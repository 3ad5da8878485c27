// SPDX-License-Identifier: Apache-2.0
#include "runner/shell_choice.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShellChoiceTest, Table) {
  struct Case {
    std::string command_line;
    bool shell;
  };
  const std::vector<Case> cases = {
      {"/usr/lib/plugins/check_disk -w 10%\n", false},
      {"/bin/check a$b * & ( ) ` \\ ~ ! # { } [ ] ?\n", false},
      {"/bin/check \"x\"\n", true},
      {"/bin/check 'x'\n", true},
      {"/bin/check > /tmp/x\n", true},
      {"/bin/check < /tmp/x\n", true},
      {"/bin/check; reboot\n", true},
      {"/bin/check | head\n", true},
      {" /bin/check\n", true},
      {"\t/bin/check\n", true},
      {"check_disk\n", true},
      {"./check_disk\n", true},
      {"\n", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_shell(c.command_line.c_str()), c.shell) << c.command_line;
}

}  // namespace
