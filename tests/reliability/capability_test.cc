// SPDX-License-Identifier: Apache-2.0
// The executor given only the raw-socket capability, as distributions ship
// ping, and started by an unprivileged user: it answers check_icmp lines in
// its own process, and no plugin it starts holds any capability, whether the
// executor got the capability from its file or inherited it as an ambient one.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "reliability/reliability_support.h"

namespace {

struct CapabilityCase {
  const char* name;
  bool file_capability;  // setcap on the copy; otherwise ambient from the launcher
};

void PrintTo(const CapabilityCase& c, std::ostream* out) { *out << c.name; }

class RawSocketCapabilityRoot : public ::testing::TestWithParam<CapabilityCase> {};

std::vector<std::string> as_nobody(bool ambient) {
  std::vector<std::string> launcher = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534",
                                       "--clear-groups"};
  if (ambient) {
    for (const char* word : {"--inh-caps", "+net_raw", "--ambient-caps", "+net_raw"}) launcher.push_back(word);
  }
  return launcher;
}

TEST_P(RawSocketCapabilityRoot, BuiltinCheckInProcessAndPluginsHoldNone) {
  const CapabilityCase c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "setting capabilities and changing users needs root";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string executor = dir.file("fastprobe");
  std::filesystem::copy_file(FASTPROBE_BINARY, executor);
  ASSERT_EQ(chmod(executor.c_str(), 0755), 0);
  if (c.file_capability) {
    const std::string setcap = "/usr/sbin/setcap cap_net_raw=ep " + executor + " 2>/dev/null";
    if (std::system(setcap.c_str()) != 0) {
      GTEST_SKIP() << "setcap failed: no libcap2-bin, or the file system of " << dir.path()
                   << " keeps no capabilities";
    }
  }
  const std::string results = dir.file("results");
  ASSERT_EQ(mkdir(results.c_str(), 0777), 0);
  ASSERT_EQ(chmod(results.c_str(), 0777), 0);

  ExecutorOptions options;
  options.program = executor;
  options.launcher = as_nobody(!c.file_capability);
  options.arguments = {results, "10", "10"};
  ExecutorProcess process(options);
  // The program path need not exist: the executor answers it itself.
  const std::vector<RequestLines> requests = {
      {"plugin", "", "0", "/bin/grep ^Cap /proc/self/status"},
      {"builtin", "", "0", dir.file("check_icmp") + " -H 127.0.0.1"},
  };
  for (const auto& request : requests) ASSERT_TRUE(process.send(format_request(request)));
  process.close_input();
  const auto status = process.wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << *status << " stderr: " << process.error_output();

  const std::vector<ParsedResult> found = marked_results(results);
  ASSERT_EQ(found.size(), 2u);
  for (const auto& result : found) {
    if (result.host_name == "builtin") {
      EXPECT_EQ(result.return_code, 0) << result.output;
      EXPECT_EQ(result.output.rfind("OK - 127.0.0.1: rta ", 0), 0u) << result.output;
    } else {
      EXPECT_EQ(result.return_code, 0) << result.output;
      for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
        EXPECT_NE(result.output.find(std::string(set) + ":\t0000000000000000\n"), std::string::npos)
            << set << " of the plugin:\n" << result.output;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, RawSocketCapabilityRoot,
                         ::testing::Values(CapabilityCase{"FileCapability", true},
                                           CapabilityCase{"InheritedAmbient", false}),
                         [](const ::testing::TestParamInfo<CapabilityCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
