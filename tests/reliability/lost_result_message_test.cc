// SPDX-License-Identifier: Apache-2.0
// What the executor says on standard error about results it could not
// deliver, and that saying it can neither block nor kill the executor: a core
// that never reads its standard error, whose reader is gone, or that gave it
// none at all, still gets every prompt and a clean exit.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "reliability/reliability_support.h"

namespace {

struct LostCase {
  const char* name;
  RequestLines request;
  const std::string* dir;
  const char* step;  // the text between "lost: " and the directory
  const char* error;
};

// One line per lost result: host, service if any, step, directory, error.
TEST(LostResultMessage, NamesHostServiceStepAndError) {
  TempDir scratch;
  const std::string missing = scratch.file("missing");
  // 250 characters: no room for "/cXXXXXX" in the 255 of the path.
  std::string too_long = scratch.path() + "/";
  too_long += std::string(250 - too_long.size(), 'd');
  const LostCase cases[] = {
      {"host check",
       {"web01", "", "0.1", "/bin/true"},
       &missing,
       "cannot create result file in",
       "No such file or directory"},
      {"service check",
       {"web01", "HTTP on 8080", "0.1", "/bin/echo ok"},
       &missing,
       "cannot create result file in",
       "No such file or directory"},
      {"name too long for the path",
       {"db1", "disk /", "0", "/bin/true"},
       &too_long,
       "cannot create result file in",
       "File name too long"},
  };
  for (const LostCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& dir = *c.dir;
    ExecutorOptions options;
    options.arguments = {dir, "10", "10"};
    ExecutorProcess executor(options);
    ASSERT_TRUE(executor.send(format_request(c.request)));
    ASSERT_TRUE(executor.wait_for_prompts(2, 30s));
    executor.close_input();
    const auto status = executor.wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    const std::string service = c.request.service_description.empty()
                                    ? ""
                                    : " service '" + c.request.service_description + "'";
    EXPECT_EQ(executor.error_output(), "fastprobe: result for host '" + c.request.host_name + "'" +
                                           service + " lost: " + c.step + " " + dir + ": " +
                                           c.error + "\n");
  }
}

// Many lost results (each said) and, as root, built-in checks whose option
// scanner complains, against a standard error nobody reads: the executor
// answers every request and ends normally at end of input.
TEST(LostResultMessage, StandardErrorNobodyReadsNeverStopsTheExecutor) {
  constexpr size_t kRequests = 300;
  const bool builtin = geteuid() == 0;
  for (const char* mode : {"full", "gone", "closed"}) {
    SCOPED_TRACE(mode);
    TempDir scratch;
    const std::string dir = scratch.file("results");
    ExecutorOptions options;
    options.launcher = {std::string(TEST_PROGRAMS_DIR) + "/stderr_launcher", mode, "--"};
    options.arguments = {dir, "10", "10"};
    ExecutorProcess executor(options);
    std::string requests;
    for (size_t i = 0; i < kRequests; ++i) {
      // Every tenth: an unknown option and a missing value for the built-in check.
      const bool scanner = builtin && i % 10 == 0;
      requests += format_request({"lost-" + std::to_string(i), i % 2 ? "svc" : "", "0",
                                  scanner ? "/nonexistent/check_icmp -Z -w" : "/bin/true"});
    }
    ASSERT_TRUE(executor.send(requests));
    ASSERT_TRUE(executor.wait_for_prompts(kRequests + 1, 120s));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(executor.send(format_request({"after", "", "0", "/bin/echo after"})));
    ASSERT_TRUE(executor.wait_for_prompts(kRequests + 2, 30s));
    executor.close_input();
    const auto status = executor.wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    const auto results = marked_results(dir);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].output, "after\n");
  }
}

// The built-in check's option scanner speaks getopt's own words.
TEST(LostResultMessage, OptionScannerTextsAsGetoptWritesThemAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the built-in check runs only for root";
  ExecutorFixture fixture(10, 10);
  ASSERT_TRUE(fixture.serve_host("scan", "/nonexistent/check_icmp -Z -w", 1, 30s));
  fixture.executor->close_input();
  ASSERT_TRUE(fixture.executor->wait_exit(30s));
  EXPECT_EQ(fixture.executor->error_output(),
            "/nonexistent/check_icmp: invalid option -- 'Z'\n"
            "/nonexistent/check_icmp: option requires an argument -- 'w'\n");
  EXPECT_EQ(fixture.result_for("scan").return_code, 3);
}

}  // namespace
