// SPDX-License-Identifier: Apache-2.0
// The request loop allocates nothing per request: 1 and 10 rounds of requests
// cost the executor the same number of allocation calls, whether their results are
// delivered or lost (and said on standard error).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "support/executor_fixture.h"

namespace {

class AllocationTest : public ExecutorTest {};

// Allocation calls of one executor run over `rounds` rounds of requests.
[[maybe_unused]] long allocation_calls(int rounds, const std::string& count_file,
                                       bool deliverable = true) {
  TempDir results;
  ExecutorOptions options;
  options.arguments = {deliverable ? results.path() : results.file("missing"), "5", "5"};
  options.environment = {"LD_PRELOAD=" + test_program("malloc_counter.so"),
                         "FASTPROBE_MALLOC_COUNT_FILE=" + count_file};
  ExecutorProcess executor(options);
  for (int round = 0; round < rounds; ++round) {
    // Direct, shell, a missing program, a cut output and a service check.
    for (const auto& request :
         {host_request("/bin/true"), host_request("true | true"), host_request("/nonexistent"),
          host_request("head -c 20000 /dev/zero"), service_request("/bin/echo a\\b")}) {
      EXPECT_TRUE(executor.send(format_request(request)));
    }
  }
  executor.close_input();
  // 50 plugin processes: the bound only a failure pays, on a crowded machine.
  const auto status = executor.wait_exit(std::chrono::milliseconds(100000));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const size_t delivered = deliverable ? static_cast<size_t>(5 * rounds) : 0u;
  EXPECT_EQ(read_result_files(results.path()).size(), delivered);
  if (!deliverable) {
    EXPECT_NE(executor.error_output().find("lost: cannot create result file in"),
              std::string::npos);
  }
  std::ifstream in(count_file);
  long count = -1;
  in >> count;
  return count;
}

TEST_F(AllocationTest, NoAllocationPerRequest) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer runtime owns malloc; counted in the plain build";
#else
  const long one = allocation_calls(1, dir_.file("one"));
  const long ten = allocation_calls(10, dir_.file("ten"));
  ASSERT_GE(one, 0) << "the counter library reported nothing";
  EXPECT_EQ(one, ten);
#endif
}

TEST_F(AllocationTest, NoAllocationPerLostResult) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer runtime owns malloc; counted in the plain build";
#else
  const long one = allocation_calls(1, dir_.file("one"), false);
  const long ten = allocation_calls(10, dir_.file("ten"), false);
  ASSERT_GE(one, 0) << "the counter library reported nothing";
  EXPECT_EQ(one, ten);
#endif
}

}  // namespace
