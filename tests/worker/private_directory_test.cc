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

TEST(PrivateDirectoryTest, EachKindOfNameIsRecognisedAsItselfOnly) {
  EXPECT_EQ(executor_directory_name(1), "e1");
  EXPECT_EQ(executor_directory_name(4294967295u), "e4294967295");
  EXPECT_EQ(set_aside_name("e12", "cAb3x9Z"), "p-e12-cAb3x9Z");
  struct Case {
    std::string name;
    bool executor_directory;
    bool set_aside;
  };
  const std::vector<Case> cases = {
      {executor_directory_name(7), true, false},
      {set_aside_name(executor_directory_name(7), "cABCDEF"), false, true},
      {"e1234567890", true, false},
      {"e", false, false},
      {"ex", false, false},
      {"e1x", false, false},
      {"E1", false, false},
      {"", false, false},
      {"cABCDEF", false, false},
      {"p-", false, false},
      {"p-e1", false, false},
      {"p-e1-", false, false},
      {"p-e1-cABCDE", false, false},
      {"p-e1-cABCDEF.ok", false, false},
      {"p-e-cABCDEF", false, false},
      {"p-x1-cABCDEF", false, false},
      {"p-e1x-cABCDEF", false, false},
      {"pe1-cABCDEF", false, false},
      {"p-notes", false, false},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(is_executor_directory_name(entry.name), entry.executor_directory) << entry.name;
    EXPECT_EQ(is_set_aside_name(entry.name), entry.set_aside) << entry.name;
  }
}

TEST(PrivateDirectoryTest, ASetAsideResultLeavesItsExecutorsDirectory) {
  TempDir dir;
  std::string error, executor_dir, aside;
  ASSERT_TRUE(prepare_executor_directory(dir.path(), "e3", &executor_dir, &error)) << error;
  std::ofstream(executor_dir + "/cABCDEF") << "host_name=x\n";
  std::ofstream(executor_dir + "/cABCDEF.ok");
  ASSERT_TRUE(set_aside_result(executor_dir, executor_dir + "/cABCDEF", &aside));
  EXPECT_EQ(aside, dir.file("p-e3-cABCDEF"));
  std::ifstream kept(aside);
  std::string line;
  EXPECT_TRUE(std::getline(kept, line) && line == "host_name=x") << aside;
  EXPECT_EQ(empty_directory(executor_dir), 0) << "the marker went with its file";
  EXPECT_FALSE(set_aside_result(executor_dir, executor_dir + "/cGONE00", &aside));
  EXPECT_EQ(aside, "");
}

TEST(PrivateDirectoryTest, LeftoversOfAnEarlierRunAreRemoved) {
  TempDir dir;
  std::string error, executor_dir, aside;
  ASSERT_TRUE(prepare_private_directory(dir.file("r"), &error)) << error;
  ASSERT_TRUE(prepare_executor_directory(dir.file("r"), "e1", &executor_dir, &error)) << error;
  std::ofstream(executor_dir + "/cABCDEF") << "host_name=x\n";
  std::ofstream(executor_dir + "/cABCDEF.ok");
  std::ofstream(executor_dir + "/cGHIJKL") << "host_name=y\n";
  std::ofstream(executor_dir + "/cGHIJKL.ok");
  ASSERT_TRUE(set_aside_result(executor_dir, executor_dir + "/cGHIJKL", &aside));
  // What the worker never makes stays.
  mkdir(dir.file("r/extra").c_str(), 0700);
  std::ofstream(dir.file("r/extra/cMNOPQR"));
  std::ofstream(dir.file("r/p-notes"));
  EXPECT_EQ(remove_leftover_results(dir.file("r")), 2);
  EXPECT_NE(access(executor_dir.c_str(), F_OK), 0);
  EXPECT_NE(access(aside.c_str(), F_OK), 0);
  EXPECT_EQ(access(dir.file("r/extra/cMNOPQR").c_str(), F_OK), 0);
  EXPECT_EQ(access(dir.file("r/p-notes").c_str(), F_OK), 0);
}

}  // namespace
