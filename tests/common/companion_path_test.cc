// SPDX-License-Identifier: Apache-2.0
#include "common/companion_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CompanionCase {
  const char* own_dir;
  const char* own_install_dir;
  const char* libexec_dir;
  const char* expected;
};

TEST(InstalledExecutorPath, Table) {
  const CompanionCase cases[] = {
      // The package's layout and a scratch prefix both follow the program.
      {"/usr/sbin", "sbin", "libexec", "/usr/libexec/fastprobe/fastprobe"},
      {"/usr/bin", "bin", "libexec", "/usr/libexec/fastprobe/fastprobe"},
      {"/tmp/x/sbin", "sbin", "libexec", "/tmp/x/libexec/fastprobe/fastprobe"},
      {"/opt/fp/bin/", "bin", "lib/x86_64/libexec", "/opt/fp/lib/x86_64/libexec/fastprobe/fastprobe"},
      {"/sbin", "sbin", "libexec", "/libexec/fastprobe/fastprobe"},
      // Not installed: a build tree, or a folder that only ends like one.
      {"/work/build", "sbin", "libexec", ""},
      {"/work/build/tools", "bin", "libexec", ""},
      {"/usr/xsbin", "sbin", "libexec", ""},
      {"sbin", "sbin", "libexec", ""},
      // Absolute install folders leave nothing to compute.
      {"/usr/sbin", "/usr/sbin", "libexec", ""},
      {"/usr/sbin", "sbin", "/usr/libexec", ""},
      {"/usr/sbin", "", "libexec", ""},
  };
  for (const CompanionCase& c : cases) {
    EXPECT_EQ(installed_executor_path(c.own_dir, c.own_install_dir, c.libexec_dir), c.expected)
        << c.own_dir << " installed in " << c.own_install_dir << ", libexec " << c.libexec_dir;
  }
}

}  // namespace
