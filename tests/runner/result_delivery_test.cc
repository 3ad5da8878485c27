// SPDX-License-Identifier: Apache-2.0
// Where results go and what happens when they cannot go there: modes and
// owners, a privilege-dropping root executor, a full file system, failures
// to create the pipe, the process or the file.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/executor_fixture.h"
#include "support/other_user.h"

namespace {

using std::chrono::milliseconds;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
// An id no process of other tests runs under: the process limit counts every
// process of the user, and exec fails once that count is over the limit.
constexpr uid_t kUnusedId = 61234;

std::string scripted(const std::string& actions) {
  return test_program("scripted_plugin") + " " + actions;
}

class ResultDeliveryTest : public ExecutorTest {};

TEST_F(ResultDeliveryTest, ModesUnderARestrictiveUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{0277}, mode_t{0777}}) {
    TempDir results;
    ExecutorOptions options;
    options.arguments = {results.path(), "0", "0"};
    options.umask = mask;
    ExecutorProcess executor(options);
    ASSERT_TRUE(executor.send(format_request(host_request("/bin/true"))));
    executor.close_input();
    ASSERT_TRUE(executor.wait_exit(limit_));
    const auto files = read_result_files(results.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].mode, 0600u) << std::oct << mask;
    EXPECT_TRUE(files[0].has_marker);
    EXPECT_EQ(files[0].marker_mode, 0600u & ~mask) << std::oct << mask;
    EXPECT_EQ(files[0].uid, getuid());
    EXPECT_EQ(files[0].gid, getgid());
  }
}

// A result directory the executor cannot use costs the result, not the loop.
TEST_F(ResultDeliveryTest, UnusableResultDirectoryLeavesNothingAndGoesOn) {
  TempDir scratch;
  // 250 characters: no room for "/cXXXXXX" in the 255 of the path.
  std::string long_dir = scratch.path();
  while (long_dir.size() < 250) long_dir += "/" + std::string(std::min<size_t>(60, 250 - long_dir.size() - 1), 'd');
  ASSERT_EQ(long_dir.size(), 250u);
  ASSERT_EQ(system(("mkdir -p " + long_dir).c_str()), 0);
  for (const std::string& dir : {scratch.file("missing"), long_dir}) {
    ExecutorOptions options;
    options.arguments = {dir, "0", "0"};
    ExecutorProcess executor(options);
    ASSERT_TRUE(executor.send(format_request(host_request("/bin/true")) +
                              format_request(host_request("echo second"))));
    executor.close_input();
    const auto status = executor.wait_exit(limit_);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(executor.output(), "***");
  }
  EXPECT_TRUE(list_directory(long_dir).empty());
  EXPECT_EQ(list_directory(scratch.path()).size(), 1u);
}

// With one free descriptor the pipe cannot be made; the request still gets a
// result saying so, and the next one works again.
TEST_F(ResultDeliveryTest, PipeFailureIsReportedAsUnknown) {
  ExecutorOptions options;
  options.open_file_limit = 4;  // 0, 1, 2 and one more
  const auto files = run_checks({host_request("/bin/true")}, "0", "0", options);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].has_marker);
  EXPECT_EQ(return_code_of(files[0]), 3);
  EXPECT_EQ(output_of(files[0]), "(Could not create pipe for plugin: Too many open files)\\n");
}

bool running_as_root() { return geteuid() == 0; }

// When descriptors run out, a built-in check says which one could not be had
// and why, instead of blaming the privilege or the host name.
TEST_F(ResultDeliveryTest, BuiltinCheckNamesTheDescriptorItCouldNotHaveAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "the built-in check needs root for its raw sockets";
  struct Case {
    rlim_t open_file_limit;
    const char* hosts;
    const char* output;
  };
  const Case cases[] = {
      // 0, 1, 2 and one more: no pair left for the lookup's pipe.
      {4, "-H localhost", "Failed to resolve localhost: Too many open files"},
      // The IPv4 socket takes the last descriptor; the IPv6 one cannot be had.
      {5, "127.0.0.1 ::1", "Cannot open raw ICMPv6 socket: Too many open files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hosts);
    TempDir results;
    ExecutorOptions options;
    options.arguments = {results.path(), "0", "0"};
    options.open_file_limit = c.open_file_limit;
    ExecutorProcess executor(options);
    ASSERT_TRUE(executor.send(format_request(
        host_request("/usr/lib/nagios/plugins/check_icmp -n 1 " + std::string(c.hosts)))));
    executor.close_input();
    ASSERT_TRUE(executor.wait_exit(limit_));
    const auto files = read_result_files(results.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(return_code_of(files[0]), 3);
    EXPECT_EQ(output_of(files[0]), c.output);
  }
}

// The executor as a set-user-id root program started by the core's user:
// real ids nobody, effective root.
ExecutorOptions launched_as(uid_t uid, gid_t gid, const std::string& mode,
                            const std::string& extra = "") {
  ExecutorOptions options;
  options.launcher = {test_program("id_launcher"), mode, std::to_string(uid), std::to_string(gid)};
  if (!extra.empty()) options.launcher.push_back(extra);
  options.launcher.push_back("--");
  return options;
}

TEST_F(ResultDeliveryTest, RootExecutorDropsPrivilegesInThePlugin) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to start the executor with effective uid 0";
  if (std::string why = unreachable_by(kNobody, kNoGroup, {test_program("scripted_plugin")});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  // Results are created as the real user: the directory is that user's.
  ASSERT_EQ(chown(dir_.path().c_str(), kNobody, kNoGroup), 0);
  const auto file = run_check(host_request(scripted("status:Uid status:Gid status:Groups")), "0", "0",
                              launched_as(kNobody, kNoGroup, "real"));
  EXPECT_EQ(return_code_of(file), 0);
  EXPECT_EQ(output_of(file),
            "Uid:\t65534\t65534\t65534\t65534\\nGid:\t65534\t65534\t65534\t65534\\nGroups:\t \\n");
  EXPECT_EQ(file.uid, kNobody);
  EXPECT_EQ(file.gid, kNoGroup);
  EXPECT_EQ(file.marker_uid, kNobody);
  EXPECT_EQ(file.marker_gid, kNoGroup);
  EXPECT_EQ(file.mode, 0600u);
}

TEST_F(ResultDeliveryTest, RootExecutorShellPluginRunsAsRealUser) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to start the executor with effective uid 0";
  // Results are created as the real user: the directory is that user's.
  ASSERT_EQ(chown(dir_.path().c_str(), kNobody, kNoGroup), 0);
  const auto file = run_check(host_request("id -u; id -g; grep '^Uid' /proc/self/status"), "0", "0",
                              launched_as(kNobody, kNoGroup, "real"));
  EXPECT_EQ(output_of(file), "65534\\n65534\\nUid:\t65534\t65534\t65534\t65534\\n");
}

// The leak checker of a sanitizer build needs a thread of its own, which a
// process limit of 1 forbids; off while the object lives.
class NoLeakCheck {
 public:
  NoLeakCheck() {
    const char* saved = getenv("ASAN_OPTIONS");
    had_options_ = saved != nullptr;
    saved_ = had_options_ ? saved : "";
    setenv("ASAN_OPTIONS", (saved_ + ":detect_leaks=0").c_str(), 1);
  }
  ~NoLeakCheck() {
    if (had_options_) {
      setenv("ASAN_OPTIONS", saved_.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }

 private:
  bool had_options_ = false;
  std::string saved_;
};

// A plugin that cannot be started, by identity and process limit: the user's
// limit reached means no child at all (a result that says why, and the loop
// goes on), also for a set-user-id root executor; root has no such limit; a
// missing program is 127, with the shell's own message through the shell.
TEST_F(ResultDeliveryTest, PluginsThatCannotStartByIdentityAndProcessLimitAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to run the executor as another user";
  if (std::string why = unreachable_by(kNobody, kNoGroup, {FASTPROBE_BINARY}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  const std::string no_output = "(No output returned from plugin)\\n";
  const std::string no_process = "(Could not fork plugin process: Resource temporarily unavailable)\\n";
  const std::string not_found = "sh: 1: /nonexistent/plugin: not found\\n";
  struct Case {
    std::string name;
    uid_t uid;
    std::string mode;
    std::string limit;
    // Return code and output of /bin/true, /nonexistent/plugin, and the
    // latter through the shell.
    int codes[3];
    std::string outputs[3];
  };
  const std::vector<Case> cases = {
      {"root", 0, "all", "", {0, 127, 127}, {no_output, no_output, not_found}},
      {"root, limit 1", 0, "all", "nproc=1", {0, 127, 127}, {no_output, no_output, not_found}},
      {"user", kUnusedId, "all", "", {0, 127, 127}, {no_output, no_output, not_found}},
      {"user, limit 1", kUnusedId, "all", "nproc=1", {3, 3, 3}, {no_process, no_process, no_process}},
      {"setuid root", kUnusedId, "real", "", {0, 127, 127}, {no_output, no_output, not_found}},
      {"setuid root, limit 1", kUnusedId, "real", "nproc=1", {3, 3, 3},
       {no_process, no_process, no_process}},
  };
  const std::vector<std::string> commands = {"/bin/true", "/nonexistent/plugin",
                                             "/nonexistent/plugin 'x'"};
  NoLeakCheck no_leak_check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir results;
    ASSERT_EQ(chmod(results.path().c_str(), 0777), 0);
    ExecutorOptions options = launched_as(c.uid, c.uid, c.mode, c.limit);
    options.arguments = {results.path(), "0", "0"};
    ExecutorProcess executor(options);
    for (size_t i = 0; i < commands.size(); ++i) {
      ASSERT_TRUE(executor.send(format_request(host_request(commands[i], std::to_string(i)))));
    }
    executor.close_input();
    const auto status = executor.wait_exit(limit_);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    const auto files = read_result_files(results.path());
    ASSERT_EQ(files.size(), commands.size());
    for (const auto& file : files) {
      const size_t i = std::stoul(result_field(file.content, "host_name"));
      EXPECT_TRUE(file.has_marker) << commands[i];
      EXPECT_EQ(return_code_of(file), c.codes[i]) << commands[i];
      EXPECT_EQ(output_of(file), c.outputs[i]) << commands[i];
    }
  }
}

// A small tmpfs mounted for one test, unmounted also on failure.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& path) : path_(path) {
    mounted_ = mount("fastprobe-test", path.c_str(), "tmpfs", 0, "size=16k,mode=0755") == 0;
    error_ = errno;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  int error_ = 0;
};

// A result that does not fit is removed and gets no marker; the core never
// takes up a truncated file, and the next result that fits is delivered.
TEST_F(ResultDeliveryTest, FullFileSystemLeavesNoPartialResultAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  TempDir mount_point;
  SmallFileSystem small(mount_point.path());
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(small.error());
  ExecutorOptions options;
  options.arguments = {mount_point.path(), "0", "0"};
  ExecutorProcess executor(options);
  // "x" and 16382 line feeds escape to 32765 bytes, twice the file system's size.
  ASSERT_TRUE(executor.send(
      format_request(host_request("echo x; head -c 16382 /dev/zero | tr '\\0' '\\n'"))));
  ASSERT_TRUE(executor.wait_for_prompts(2, limit_));
  EXPECT_TRUE(list_directory(mount_point.path()).empty());
  ASSERT_TRUE(executor.send(format_request(host_request("echo small"))));
  ASSERT_TRUE(executor.wait_for_prompts(3, limit_));
  executor.close_input();
  ASSERT_TRUE(executor.wait_exit(limit_));
  const auto files = read_result_files(mount_point.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].has_marker);
  EXPECT_EQ(output_of(files[0]), "small\\n");
}

}  // namespace

namespace {

// Which path a command line takes: only a command whose program (its first
// word) ends in "/check_icmp" is answered by the built-in check, in the
// executor (no program /nonexistent/check_icmp needed: with no host it says
// so); a line that merely mentions it runs as a plugin. And only while the
// executor may open raw sockets: for anyone else every line is a plugin.
TEST_F(ResultDeliveryTest, BuiltinPathTakesTheCheckIcmpProgramOnlyAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "needs root for the built-in path";
  if (std::string why = unreachable_by(kNobody, kNoGroup, {FASTPROBE_BINARY}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  struct Case {
    std::string command;
    bool builtin;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/check_icmp -w 100,20%", true},
      {"/nonexistent/check_icmp", true},
      {" \t/nonexistent/check_icmp -n 1", true},
      {"/check_icmp -t 1", true},
      {"/bin/echo see /check_icmp -H x", false},
      {"/usr/bin/env /nonexistent/check_icmp -H x", false},
      {"check_by_ssh -H x -C '/nonexistent/check_icmp -H x'", false},
      {"/nonexistent/check_icmp.sh -H x", false},
      {"/nonexistent/my_check_icmp -H x", false},
      {"/nonexistent/check_icmp/ -H x", false},
  };
  std::vector<RequestLines> requests;
  for (size_t i = 0; i < cases.size(); ++i) {
    requests.push_back(host_request(cases[i].command, "case" + std::to_string(i)));
  }
  const auto as_root = run_checks(requests);
  ASSERT_EQ(as_root.size(), cases.size());
  for (const auto& file : as_root) {
    const Case& c = cases.at(std::stoul(result_field(file.content, "host_name").substr(4)));
    SCOPED_TRACE(c.command);
    if (c.builtin) {
      EXPECT_EQ(return_code_of(file), 3);
      EXPECT_EQ(output_of(file), "No hosts to check");
    } else {
      EXPECT_NE(output_of(file), "No hosts to check");
      EXPECT_EQ(return_code_of(file), c.command.rfind("/bin/echo", 0) == 0 ? 0 : 127) << file.content;
    }
  }
  const std::string builtin = cases[0].command;

  TempDir results;
  ASSERT_EQ(chmod(results.path().c_str(), 0777), 0);
  ExecutorOptions options = launched_as(kNobody, kNoGroup, "all");
  options.arguments = {results.path(), "0", "0"};
  ExecutorProcess executor(options);
  ASSERT_TRUE(executor.send(format_request(host_request(builtin))));
  executor.close_input();
  ASSERT_TRUE(executor.wait_exit(limit_));
  const auto files = read_result_files(results.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(return_code_of(files[0]), 127);
}

}  // namespace

namespace {

// The executor run in the year 2100 through a preloaded wall clock: the
// seconds of both time stamps are written in full.
TEST_F(ResultDeliveryTest, TimeStampsPastTheYear2038) {
  ExecutorOptions options;
  options.environment = {"LD_PRELOAD=" + test_program("fixed_clock.so"),
                         "FASTPROBE_FIXED_REALTIME=4102444800"};
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime wants to be loaded first; the preload comes before it.
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  options.environment.push_back(std::string("ASAN_OPTIONS=") +
                                (sanitizer_options ? std::string(sanitizer_options) + ":" : "") +
                                "verify_asan_link_order=0");
#endif
  const auto file = run_check(host_request("/bin/true"), "0", "0", options);
  EXPECT_EQ(result_field(file.content, "start_time").substr(0, 11), "4102444800.");
  EXPECT_EQ(result_field(file.content, "finish_time").substr(0, 11), "4102444800.");
  EXPECT_EQ(result_field(file.content, "start_time").size(), 14u);
  EXPECT_TRUE(file.has_marker);
}

}  // namespace
