// SPDX-License-Identifier: Apache-2.0
// The built-in check gets every word of its command line, as a plugin does:
// an option behind more hosts than fit a short word table still counts.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/executor_fixture.h"

namespace {

class BuiltinWordsRootTest : public ExecutorTest {};

TEST_F(BuiltinWordsRootTest, ThresholdBehind130HostsCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the built-in check's raw socket";
  // 127.N is 127.0.0.N: 130 of them fit one command line.
  std::string line = "/nonexistent/check_icmp -n 1";
  for (int n = 1; n <= 130; ++n) line += " 127." + std::to_string(n);
  // Every loss reaches a limit of 0 %: only the threshold makes the check
  // critical, so the check without it must be OK.
  const std::string critical = line + " -c 0.001,0%";
  ASSERT_LE(critical.size(), 1022u);
  const auto files =
      run_checks({host_request(line, "without"), host_request(critical, "with")});
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    const bool with = result_field(file.content, "host_name") == "with";
    SCOPED_TRACE(with ? "with the threshold" : "without it");
    const std::string output = output_of(file);
    EXPECT_EQ(return_code_of(file), with ? 2 : 0) << output.substr(0, 200);
    EXPECT_EQ(output.rfind(with ? "CRITICAL - 127.1: rta " : "OK - 127.1: rta ", 0), 0u)
        << output.substr(0, 200);
    // The last host was probed too.
    EXPECT_NE(output.find(" :: 127.130: rta "), std::string::npos);
  }
}

}  // namespace
