// SPDX-License-Identifier: Apache-2.0
// A result directory that is missing, removed between requests, read-only or
// full: the executor writes no marker for a result it could not write whole,
// leaves no truncated file for the core to take up, says on standard error
// which result was lost and why, keeps prompting, and delivers again as soon
// as the directory is usable.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "reliability/reliability_support.h"

namespace {

// Mounts made by these tests live in a mount namespace of the test process's
// own, so they vanish with it whatever happens.
bool enter_private_mounts() {
  static const bool entered = unshare(CLONE_NEWNS) == 0 &&
                              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return entered;
}

class TmpfsMount {
 public:
  TmpfsMount(const std::string& path, const std::string& options) : path_(path) {
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool remount(unsigned long flags, const char* options = nullptr) {
    return mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | flags, options) == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Sends one host check and waits for the prompt after it.
bool send_and_wait(ExecutorProcess& executor, const std::string& host, const std::string& command,
                   size_t prompts) {
  return executor.send(format_request({host, "", "0", command})) &&
         executor.wait_for_prompts(prompts, 30s);
}

ExecutorOptions options_for(const std::string& dir) {
  ExecutorOptions options;
  options.arguments = {dir, "10", "10"};
  return options;
}

TEST(ResultDirectory, MissingThenCreated) {
  TempDir parent;
  const std::string dir = parent.file("results");
  ExecutorProcess executor(options_for(dir));
  ASSERT_TRUE(send_and_wait(executor, "lost", "/bin/echo lost", 2));
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_TRUE(send_and_wait(executor, "kept", "/bin/echo kept", 3));
  ASSERT_TRUE(wait_for_markers(dir, 1, 10s));
  const auto results = marked_results(dir);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].host_name, "kept");
  EXPECT_EQ(list_directory(dir).size(), 2u);
}

TEST(ResultDirectory, RemovedBetweenRequests) {
  TempDir parent;
  const std::string dir = parent.file("results");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ExecutorProcess executor(options_for(dir));
  ASSERT_TRUE(send_and_wait(executor, "first", "/bin/echo first", 2));
  remove_tree(dir);
  ASSERT_TRUE(send_and_wait(executor, "lost", "/bin/echo lost", 3));
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_TRUE(send_and_wait(executor, "again", "/bin/echo again", 4));
  const auto results = marked_results(dir);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].host_name, "again");
}

TEST(ResultDirectory, ReadOnlyThenWritableAsRoot) {
  if (geteuid() != 0 || !enter_private_mounts()) GTEST_SKIP() << "needs root for a tmpfs mount";
  TempDir dir;
  TmpfsMount tmpfs(dir.path(), "size=1m,mode=0755");
  ASSERT_TRUE(tmpfs.mounted());
  ASSERT_TRUE(tmpfs.remount(MS_RDONLY));
  ExecutorProcess executor(options_for(dir.path()));
  ASSERT_TRUE(send_and_wait(executor, "lost", "/bin/echo lost", 2));
  EXPECT_TRUE(list_directory(dir.path()).empty());
  ASSERT_TRUE(tmpfs.remount(0));
  ASSERT_TRUE(send_and_wait(executor, "kept", "/bin/echo kept", 3));
  const auto results = marked_results(dir.path());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].host_name, "kept");
}

// A small file system filled up while results arrive: some fit, the rest must
// leave neither a marker nor a truncated file, and once room is made the
// executor delivers again.
TEST(ResultDirectory, FullFileSystemAsRoot) {
  if (geteuid() != 0 || !enter_private_mounts()) GTEST_SKIP() << "needs root for a tmpfs mount";
  TempDir dir;
  TmpfsMount tmpfs(dir.path(), "size=128k,mode=0755");
  ASSERT_TRUE(tmpfs.mounted());
  ExecutorProcess executor(options_for(dir.path()));
  // 16383 bytes of output each (and more on disk, escaped): a few fill it.
  constexpr size_t kRequests = 24;
  std::string requests;
  for (size_t i = 0; i < kRequests; ++i) {
    requests += format_request({"big-" + std::to_string(i), "", "0", hostile("flood_nopipe 20000")});
  }
  ASSERT_TRUE(executor.send(requests));
  ASSERT_TRUE(executor.wait_for_prompts(kRequests + 1, 60s));
  EXPECT_TRUE(markers_only_on_complete_files(dir.path()));
  size_t delivered = 0;
  for (const auto& file : read_result_files(dir.path())) {
    EXPECT_TRUE(file.has_marker) << "a file without marker was left: " << file.path;
    delivered += file.has_marker;
  }
  EXPECT_GT(delivered, 0u);
  EXPECT_LT(delivered, kRequests) << "the file system never filled up";
  // One line for each result that did not fit.
  const std::regex lost_line(
      "fastprobe: result for host 'big-[0-9]+' lost: cannot write result file " + dir.path() +
      "/c[A-Za-z0-9]{6}: No space left on device\n");
  const std::string& said = executor.error_output();
  const auto lines = std::distance(std::sregex_iterator(said.begin(), said.end(), lost_line),
                                   std::sregex_iterator());
  EXPECT_EQ(static_cast<size_t>(lines), kRequests - delivered) << said;

  // Make room, as the core does by taking results up.
  for (const auto& name : list_directory(dir.path())) unlink(dir.file(name).c_str());
  ASSERT_TRUE(send_and_wait(executor, "after", "/bin/echo after", kRequests + 2));
  const auto results = marked_results(dir.path());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].output, "after\n");
}

// Room for the result file but not for its marker (the file system has no
// inode left after the file's): the complete file is removed, since without a
// marker the core never takes it up, and the loss is said.
TEST(ResultDirectory, MarkerThatCannotBeCreatedAsRoot) {
  if (geteuid() != 0 || !enter_private_mounts()) GTEST_SKIP() << "needs root for a tmpfs mount";
  TempDir dir;
  // One inode for the root directory, one for a result file.
  TmpfsMount tmpfs(dir.path(), "size=1m,nr_inodes=2,mode=0755");
  ASSERT_TRUE(tmpfs.mounted());
  ExecutorProcess executor(options_for(dir.path()));
  ASSERT_TRUE(executor.send(format_request({"unmarked", "PING", "0", "/bin/echo unmarked"})));
  ASSERT_TRUE(executor.wait_for_prompts(2, 30s));
  ASSERT_TRUE(send_and_wait(executor, "again", "/bin/echo again", 3));
  EXPECT_TRUE(list_directory(dir.path()).empty());

  ASSERT_TRUE(tmpfs.remount(0, "nr_inodes=16"));
  ASSERT_TRUE(send_and_wait(executor, "kept", "/bin/echo kept", 4));
  const auto results = marked_results(dir.path());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].host_name, "kept");
  EXPECT_EQ(list_directory(dir.path()).size(), 2u);

  executor.close_input();
  ASSERT_TRUE(executor.wait_exit(30s));
  const std::string marker = dir.path() + "/c[A-Za-z0-9]{6}\\.ok: No space left on device\n";
  const std::string expected =
      "fastprobe: result for host 'unmarked' service 'PING' lost: cannot create marker " + marker +
      "fastprobe: result for host 'again' lost: cannot create marker " + marker;
  EXPECT_TRUE(std::regex_match(executor.error_output(), std::regex(expected)))
      << executor.error_output();
}

}  // namespace
