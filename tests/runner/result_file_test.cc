// SPDX-License-Identifier: Apache-2.0
#include "runner/result_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/result_files.h"
#include "support/temp_dir.h"

namespace {

// A marker never follows a planted link and never reuses a file.
TEST(CreateMarkerTest, RefusesLinksAndExistingFiles) {
  TempDir dir;
  const std::string target = dir.file("victim");
  {
    std::FILE* f = std::fopen(target.c_str(), "w");
    std::fputs("keep me", f);
    std::fclose(f);
  }
  const std::string link_to_existing = dir.file("c123456.ok");
  ASSERT_EQ(symlink(target.c_str(), link_to_existing.c_str()), 0);
  EXPECT_FALSE(create_marker(link_to_existing.c_str(), getuid(), getgid()));
  EXPECT_EQ(read_file(target), "keep me");

  const std::string dangling_target = dir.file("would-be-created");
  const std::string dangling = dir.file("c654321.ok");
  ASSERT_EQ(symlink(dangling_target.c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(create_marker(dangling.c_str(), getuid(), getgid()));
  EXPECT_NE(access(dangling_target.c_str(), F_OK), 0);

  EXPECT_FALSE(create_marker(target.c_str(), getuid(), getgid()));
  EXPECT_EQ(read_file(target), "keep me");

  const std::string fresh = dir.file("cabcdef.ok");
  EXPECT_TRUE(create_marker(fresh.c_str(), getuid(), getgid()));
  struct stat info {};
  ASSERT_EQ(lstat(fresh.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_size, 0);
}

}  // namespace
