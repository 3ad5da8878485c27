// SPDX-License-Identifier: Apache-2.0
// The real user's process limit (RLIMIT_NPROC) holds for plugins however the
// executor got its privilege: a set-user-id root copy refuses a plugin start
// beyond the limit exactly as a copy with the raw-socket capability does,
// counts the same processes, and keeps root for its built-in check.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "reliability/reliability_support.h"

namespace {

// An id no process of another test runs under: the limit counts every
// process of the user.
constexpr uid_t kLimitedUser = 61235;

struct InstallCase {
  std::string name;
  std::string executor;
  std::string limit;  // RLIMIT_NPROC of the user that starts it
  int plugin_code;
  std::string plugin_output;
};

// The results of one executor started by kLimitedUser under `c.limit`, in
// the new directory `results`.
std::vector<ParsedResult> run_as_limited_user(const InstallCase& c, const TempDir& dir,
                                              const std::string& results) {
  EXPECT_EQ(mkdir(results.c_str(), 0777), 0);
  EXPECT_EQ(chmod(results.c_str(), 0777), 0);
  ExecutorOptions options;
  options.program = c.executor;
  const std::string user = std::to_string(kLimitedUser);
  options.launcher = {std::string(TEST_PROGRAMS_DIR) + "/id_launcher", "all", user, user,
                      "nproc=" + c.limit, "--"};
  options.arguments = {results, "10", "10"};
  ExecutorProcess process(options);
  // The program path need not exist: the executor answers it itself.
  for (const RequestLines& request :
       {RequestLines{"plugin", "", "0", "/bin/true"},
        RequestLines{"builtin", "", "0", dir.file("check_icmp") + " -n 1 127.0.0.1"}}) {
    EXPECT_TRUE(process.send(format_request(request)));
  }
  process.close_input();
  const auto status = process.wait_exit(30s);
  EXPECT_TRUE(status.has_value());
  if (!status) return {};
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's leak check at exit needs a thread of its own, which the
  // limit refuses to an executor without root's capabilities; it then ends
  // with a status of its own once every result is delivered.
  if (c.executor.find("capability") != std::string::npos && c.limit == "1") {
    return marked_results(results);
  }
#endif
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "stderr: " << process.error_output();
  return marked_results(results);
}

TEST(ProcessLimitRoot, PluginBeyondTheUsersLimitRefusedBySetuidAndCapabilityInstalls) {
  if (geteuid() != 0) GTEST_SKIP() << "installing privileged executors and changing users needs root";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  if (!honours_setuid(dir.path())) {
    GTEST_SKIP() << dir.path() << " is on a nosuid file system; set TMPDIR to one without";
  }
  const std::string setuid_copy = dir.file("fastprobe-setuid");
  const std::string capability_copy = dir.file("fastprobe-capability");
  for (const std::string& copy : {setuid_copy, capability_copy}) {
    std::filesystem::copy_file(FASTPROBE_BINARY, copy);
    ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
  }
  ASSERT_EQ(chmod(setuid_copy.c_str(), 04755), 0);
  ASSERT_EQ(chmod(capability_copy.c_str(), 0755), 0);
  const std::string setcap = "/usr/sbin/setcap cap_net_raw=ep " + capability_copy + " 2>/dev/null";
  if (std::system(setcap.c_str()) != 0) {
    GTEST_SKIP() << "setcap failed: no libcap2-bin, or the file system of " << dir.path()
                 << " keeps no capabilities";
  }

  const std::string refused = "(Could not fork plugin process: Resource temporarily unavailable)\n";
  const std::string ran = "(No output returned from plugin)\n";
  // The executor is one of the user's processes, the plugin would be the
  // second.
  const std::vector<InstallCase> cases = {
      {"setuid root, limit 1", setuid_copy, "1", 3, refused},
      {"capability, limit 1", capability_copy, "1", 3, refused},
      {"setuid root, limit 2", setuid_copy, "2", 0, ran},
      {"capability, limit 2", capability_copy, "2", 0, ran},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ParsedResult> found =
        run_as_limited_user(c, dir, dir.file("results" + std::to_string(&c - cases.data())));
    ASSERT_EQ(found.size(), 2u);
    for (const auto& result : found) {
      SCOPED_TRACE(result.host_name);
      if (result.host_name == "plugin") {
        EXPECT_EQ(result.return_code, c.plugin_code);
        EXPECT_EQ(result.output, c.plugin_output);
      } else {
        // The privilege is still there after a refused start.
        EXPECT_EQ(result.return_code, 0) << result.output;
        EXPECT_EQ(result.output.rfind("OK - 127.0.0.1: rta ", 0), 0u) << result.output;
      }
    }
  }
}

}  // namespace
