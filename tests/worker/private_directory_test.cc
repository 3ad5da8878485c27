// SPDX-License-Identifier: Apache-2.0
#include "worker/private_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "support/temp_dir.h"

namespace {

mode_t mode_of(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(PrivateDirectoryTest, CreatedOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  const mode_t old_mask = umask(0);
  std::string error;
  const bool made = prepare_private_directory(dir.file("results"), &error);
  umask(old_mask);
  ASSERT_TRUE(made) << error;
  EXPECT_EQ(mode_of(dir.file("results")), 0700u);
  EXPECT_TRUE(prepare_private_directory(dir.file("results"), &error)) << "an own private one";
}

TEST(PrivateDirectoryTest, RefusesWhatOthersCouldUse) {
  TempDir dir;
  std::string error;
  mkdir(dir.file("group").c_str(), 0700);
  chmod(dir.file("group").c_str(), 0750);
  mkdir(dir.file("other").c_str(), 0700);
  chmod(dir.file("other").c_str(), 0701);
  mkdir(dir.file("real").c_str(), 0700);
  ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  std::ofstream(dir.file("file")) << "x";
  for (const char* name : {"group", "other", "link", "file"}) {
    EXPECT_FALSE(prepare_private_directory(dir.file(name), &error)) << name;
    EXPECT_NE(error.find(dir.file(name)), std::string::npos) << error;
  }
  EXPECT_FALSE(prepare_private_directory(dir.file("missing/below"), &error));
}

TEST(PrivateDirectoryTest, RefusesOneOwnedBySomebodyElseAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir dir;
  mkdir(dir.file("theirs").c_str(), 0700);
  ASSERT_EQ(chown(dir.file("theirs").c_str(), 65534, 65534), 0);
  std::string error;
  EXPECT_FALSE(prepare_private_directory(dir.file("theirs"), &error));
  EXPECT_NE(error.find("not owned"), std::string::npos) << error;
}

// Locks of separate opens conflict within one process too, so one process
// can play both workers.
TEST(PrivateDirectoryTest, NestedResultDirectoriesAreRefused) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(prepare_private_directory(dir.file("w"), &error)) << error;
  ASSERT_TRUE(prepare_private_directory(dir.file("w/deep"), &error)) << error;
  ASSERT_TRUE(prepare_private_directory(dir.file("w/deep/er"), &error)) << error;
  ASSERT_TRUE(prepare_private_directory(dir.file("sibling"), &error)) << error;
  ASSERT_EQ(symlink(dir.file("w/deep").c_str(), dir.file("w-link").c_str()), 0);
  const UniqueFd held(lock_private_directory(dir.file("w/deep"), &error));
  ASSERT_TRUE(held.valid()) << error;
  struct Case {
    std::string path;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {dir.file("w/deep/er"), "lies inside " + dir.path() + "/w/deep, the result directory"},
      {dir.file("w-link/er"), "lies inside " + dir.path() + "/w/deep, the result directory"},
      {dir.file("w"), "contains " + dir.path() + "/w/deep, the result directory"},
      {dir.path(), "contains " + dir.path() + "/w/deep, the result directory"},
      {dir.file("w/deep"), "in use by another worker"},
      {dir.file("sibling"), ""},
  };
  for (const auto& entry : cases) {
    error.clear();
    const UniqueFd lock(lock_private_directory(entry.path, &error));
    EXPECT_EQ(lock.valid(), entry.refusal.empty()) << entry.path << ": " << error;
    EXPECT_NE(error.find(entry.refusal), std::string::npos) << entry.path << ": " << error;
  }
}

TEST(PrivateDirectoryTest, LeftoversOfAnEarlierRunAreRemoved) {
  TempDir dir;
  std::string error, executor_dir;
  ASSERT_TRUE(prepare_private_directory(dir.file("r"), &error)) << error;
  ASSERT_TRUE(prepare_executor_directory(dir.file("r"), "e1", &executor_dir, &error)) << error;
  std::ofstream(executor_dir + "/cABCDEF") << "host_name=x\n";
  std::ofstream(executor_dir + "/cABCDEF.ok");
  EXPECT_EQ(remove_leftover_results(dir.file("r")), 1);
  EXPECT_NE(access(executor_dir.c_str(), F_OK), 0);
}

}  // namespace
