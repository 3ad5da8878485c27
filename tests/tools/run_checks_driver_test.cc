// SPDX-License-Identifier: Apache-2.0
// fastprobe-run-checks end to end: its options, what it refuses before
// anything runs, and that it leaves nothing of its own behind.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/executor_process.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::milliseconds;

struct DriverRun {
  int status = -1;
  std::string output;
  std::string error_output;
};

ExecutorOptions driver_options(const std::vector<std::string>& arguments,
                               const std::string& tmpdir = "") {
  ExecutorOptions options;
  options.program = DRIVER_BINARY;
  options.arguments = arguments;
  if (!tmpdir.empty()) options.environment = {"TMPDIR=" + tmpdir};
  return options;
}

DriverRun run_driver(const std::vector<std::string>& arguments, const std::string& tmpdir = "") {
  ExecutorProcess driver(driver_options(arguments, tmpdir));
  driver.close_input();
  DriverRun run;
  const auto status = driver.wait_exit(milliseconds(30000));
  if (status) run.status = *status;
  run.output = driver.output();
  run.error_output = driver.error_output();
  return run;
}

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* stream = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(stream)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(stream);
  }
  return names;
}

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string executor_option() { return std::string("--executor=") + FASTPROBE_BINARY; }

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(RunChecksDriver, VersionHelpAndUsage) {
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string output_start;  // of standard output
    std::string error_part;    // in standard error
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, std::string("fastprobe-run-checks ") + FASTPROBE_VERSION + "\n", ""},
      {{"-V"}, 0, std::string("fastprobe-run-checks ") + FASTPROBE_VERSION + "\n", ""},
      {{"--help"}, 0, "Usage: fastprobe-run-checks ", ""},
      {{"-h"}, 0, "Usage: fastprobe-run-checks ", ""},
      {{}, 2, "", "expected one check file"},
      {{"a", "b"}, 2, "", "expected one check file"},
      {{"--no-such-option", "a"}, 2, "", "unknown or incomplete option --no-such-option"},
      {{"--results"}, 2, "", "unknown or incomplete option --results"},
      {{"--host-timeout=ten", "a"}, 2, "", "--host-timeout needs whole seconds, not 'ten'"},
      {{"--service-timeout=-1", "a"}, 2, "", "--service-timeout needs whole seconds, not '-1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const DriverRun run = run_driver(c.arguments);
    EXPECT_EQ(exit_code(run.status), c.code);
    EXPECT_EQ(run.output.substr(0, c.output_start.size()), c.output_start);
    if (c.error_part.empty()) {
      EXPECT_EQ(run.error_output, "");
    } else {
      EXPECT_NE(run.error_output.find(c.error_part), std::string::npos) << run.error_output;
      EXPECT_NE(run.error_output.find("Usage: "), std::string::npos);
    }
  }
}

// Options in both getopt_long spellings; a results directory the caller
// gave is kept, emptied of what was taken up.
TEST(RunChecksDriver, RunsChecksIntoTheGivenDirectory) {
  TempDir dir;
  const std::string results = dir.file("results");
  ASSERT_EQ(mkdir(results.c_str(), 0700), 0);
  write_file(dir.file("checks.txt"),
             "host: web01\nservice: Echo\ncommand: /bin/echo hello from the plugin\n\n"
             "host: web01\ncommand: /bin/sh -c 'echo down; exit 2'\n");
  const DriverRun run = run_driver({executor_option(), "--results", results, "--host-timeout=5",
                                    "--service-timeout", "5", dir.file("checks.txt")});
  EXPECT_EQ(exit_code(run.status), 0) << run.error_output;
  EXPECT_NE(run.output.find("== web01 / Echo\n   return code: 0 (OK)"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("| hello from the plugin"), std::string::npos);
  EXPECT_NE(run.output.find("== web01 (host check)\n   return code: 2 (CRITICAL)"),
            std::string::npos);
  EXPECT_TRUE(exists(results));
  EXPECT_TRUE(entries_of(results).empty());
}

// A result file that does not read as one (here cut short, by a stand-in
// executor) is named as such and counts as a check without result; it is
// never printed as a result of its own.
TEST(RunChecksDriver, AResultThatDoesNotReadIsNoResult) {
  TempDir dir;
  const std::string results = dir.file("results");
  ASSERT_EQ(mkdir(results.c_str(), 0700), 0);
  const std::string executor = dir.file("executor");
  write_file(executor,
             "#!/bin/sh\n"
             "printf '*'\n"
             "read host; read service; read latency; read command\n"
             "printf 'host_name=%s\\nreturn_code=0\\noutput=cut sh' \"$host\" > \"$1/cbroken\"\n"
             ": > \"$1/cbroken.ok\"\n"
             "printf '*'\n"
             "cat > /dev/null\n");
  ASSERT_EQ(chmod(executor.c_str(), 0700), 0);
  write_file(dir.file("checks.txt"), "host: web01\ncommand: /bin/true\n");
  const DriverRun run =
      run_driver({"--executor=" + executor, "--results=" + results, dir.file("checks.txt")});
  EXPECT_EQ(exit_code(run.status), 1) << run.error_output;
  EXPECT_NE(run.output.find("== web01: result file ends inside a line\n"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("return code"), std::string::npos) << run.output;
  EXPECT_TRUE(entries_of(results).empty());
}

// A file already in the results directory is not the driver's to read or
// remove: it stops before starting anything.
TEST(RunChecksDriver, RefusesAResultsDirectoryThatIsNotEmpty) {
  TempDir dir;
  const std::string results = dir.file("results");
  ASSERT_EQ(mkdir(results.c_str(), 0700), 0);
  write_file(results + "/cabcdef", "someone else's result\n");
  write_file(results + "/cabcdef.ok", "");
  write_file(dir.file("checks.txt"), "host: h\ncommand: /usr/bin/touch " + dir.file("ran") + "\n");
  const DriverRun run = run_driver({executor_option(), "--results=" + results, dir.file("checks.txt")});
  EXPECT_EQ(exit_code(run.status), 2);
  EXPECT_NE(run.error_output.find("the results directory " + results + " is not empty"),
            std::string::npos)
      << run.error_output;
  EXPECT_FALSE(exists(dir.file("ran")));
  EXPECT_TRUE(exists(results + "/cabcdef"));
  EXPECT_TRUE(exists(results + "/cabcdef.ok"));
}

// The protocol's lines hold 255 (host name), 511 (service description) and
// 1023 (command line) bytes with their line feed. A longer field is named
// with its line before any check runs; one at the limit goes through.
TEST(RunChecksDriver, FieldSizesFollowTheProtocol) {
  struct Case {
    std::string key;
    size_t size;
    bool accepted;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"host", 254, true, ""},
      {"host", 255, false, ":4: the host name is 255 bytes; the protocol carries at most 254"},
      {"service", 510, true, ""},
      {"service", 511, false,
       ":4: the service description is 511 bytes; the protocol carries at most 510"},
      {"command", 1022, true, ""},
      {"command", 1023, false,
       ":4: the command line is 1023 bytes; the protocol carries at most 1022"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " of " + std::to_string(c.size) + " bytes");
    TempDir dir;
    const std::string first = "host: first\ncommand: /usr/bin/touch " + dir.file("ran") + "\n\n";
    std::string host = "h", service = "s", command = "/bin/echo ";
    if (c.key == "host") host = std::string(c.size, 'h');
    if (c.key == "service") service = std::string(c.size, 's');
    if (c.key == "command") command += std::string(c.size - command.size(), 'c');
    // The field under test opens the second record, on line 4 of the file.
    const std::string fields[][2] = {{"host", host}, {"service", service}, {"command", command}};
    std::string second;
    for (const auto& field : fields) {
      const std::string line = field[0] + ": " + field[1] + "\n";
      second = field[0] == c.key ? line + second : second + line;
    }
    write_file(dir.file("checks.txt"), first + second);
    const DriverRun run = run_driver({executor_option(), dir.file("checks.txt")}, dir.path());
    if (c.accepted) {
      EXPECT_EQ(exit_code(run.status), 0) << run.error_output;
      EXPECT_TRUE(exists(dir.file("ran")));
    } else {
      EXPECT_EQ(exit_code(run.status), 2);
      EXPECT_NE(run.error_output.find(dir.file("checks.txt") + c.message), std::string::npos)
          << run.error_output;
      EXPECT_FALSE(exists(dir.file("ran")));
      EXPECT_EQ(run.output, "");
    }
    // The temporary result directory under TMPDIR is gone either way.
    for (const auto& name : entries_of(dir.path())) {
      EXPECT_EQ(name.rfind("fastprobe-run-checks-", 0), std::string::npos) << name;
    }
  }
}

// Its own temporary directory goes on a normal end and when a signal stops
// it in the middle of a check; the executor and the plugin end too, and the
// driver dies of the signal that stopped it.
TEST(RunChecksDriver, RemovesItsTemporaryDirectoryOnEveryExit) {
  struct Case {
    int signal_number;  // 0: let it finish
  };
  for (const Case c : {Case{0}, Case{SIGTERM}, Case{SIGINT}, Case{SIGHUP}}) {
    SCOPED_TRACE("signal " + std::to_string(c.signal_number));
    TempDir dir;
    const std::string pid_file = dir.file("plugin.pid");
    const std::string command = c.signal_number == 0 ? "/bin/echo done"
                                                     : std::string(TEST_PROGRAMS_DIR) +
                                                           "/scripted_plugin pidfile:" + pid_file +
                                                           " sleep:30000";
    write_file(dir.file("checks.txt"), "host: h\nservice: s\ncommand: " + command + "\n");
    const std::string tmpdir = dir.file("tmp");
    ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0);
    ExecutorProcess driver(driver_options(
        {executor_option(), "--service-timeout=60", dir.file("checks.txt")}, tmpdir));
    driver.close_input();
    if (c.signal_number != 0) {
      // Stopped while the plugin runs: its pid file is there.
      pid_t plugin = 0;
      for (int tick = 0; tick < 1000 && plugin <= 0; ++tick) {
        std::ifstream(pid_file) >> plugin;
        if (plugin <= 0) usleep(10000);
      }
      ASSERT_GT(plugin, 0) << "the plugin never started";
      EXPECT_EQ(entries_of(tmpdir).size(), 1u);
      ASSERT_EQ(kill(driver.pid(), c.signal_number), 0);
      const auto status = driver.wait_exit(milliseconds(20000));
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal_number) << *status;
      EXPECT_TRUE(wait_process_ended(plugin, milliseconds(10000)));
    } else {
      const auto status = driver.wait_exit(milliseconds(20000));
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(exit_code(*status), 0) << driver.error_output();
    }
    EXPECT_TRUE(entries_of(tmpdir).empty());
  }
}

}  // namespace

namespace {

void copy_program(const std::string& from, const std::string& to, gid_t group, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream(to, std::ios::binary) << in.rdbuf();
  ASSERT_EQ(chown(to.c_str(), 0, group), 0);
  ASSERT_EQ(chmod(to.c_str(), mode), 0);
}

// An installed layout in a scratch prefix whose executor only the group
// `daemon` (gid 1) may run, as the package installs it for its own group. A
// user outside the group who runs the installed driver with no --executor
// is told the file is there but refused, and which group to join, not that
// it is missing.
TEST(RunChecksDriverRootTest, UserOutsideTheExecutorsGroupIsToldWhichToJoin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to install an executor owned by root:daemon";
  TempDir prefix;
  ASSERT_EQ(chmod(prefix.path().c_str(), 0755), 0);
  for (const char* dir : {"bin", "libexec", "libexec/fastprobe", "work"}) {
    ASSERT_EQ(mkdir(prefix.file(dir).c_str(), 0755), 0) << dir;
  }
  copy_program(DRIVER_BINARY, prefix.file("bin/fastprobe-run-checks"), 0, 0755);
  copy_program(FASTPROBE_BINARY, prefix.file("libexec/fastprobe/fastprobe"), 1, 0750);
  ASSERT_EQ(chown(prefix.file("work").c_str(), 65534, 65534), 0);
  write_file(prefix.file("work/checks.txt"), "host: localhost\ncommand: /bin/true\n");

  ExecutorOptions options;
  options.program = prefix.file("bin/fastprobe-run-checks");
  options.launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  options.arguments = {prefix.file("work/checks.txt")};
  options.environment = {"TMPDIR=" + prefix.file("work")};
  ExecutorProcess driver(options);
  driver.close_input();
  const auto status = driver.wait_exit(milliseconds(30000));
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 2) << driver.error_output();
  const std::string expected = "cannot start the executor " +
                               prefix.file("libexec/fastprobe/fastprobe") +
                               ": Permission denied: only members of the group daemon may run it";
  EXPECT_NE(driver.error_output().find(expected), std::string::npos) << driver.error_output();
  EXPECT_EQ(entries_of(prefix.file("work")), std::vector<std::string>{"checks.txt"});
}

}  // namespace
