// SPDX-License-Identifier: Apache-2.0
#include "support/executor_fixture.h"

#include <sys/wait.h>

std::string test_program(const std::string& name) { return std::string(TEST_PROGRAMS_DIR) + "/" + name; }

RequestLines host_request(const std::string& command_line, const std::string& host) {
  return RequestLines{host, "", "0.100", command_line};
}

RequestLines service_request(const std::string& command_line, const std::string& service) {
  return RequestLines{"host1", service, "0.100", command_line};
}

std::unique_ptr<ExecutorProcess> ExecutorTest::start(const std::string& host_timeout,
                                                     const std::string& service_timeout,
                                                     ExecutorOptions options) {
  if (options.arguments.empty()) options.arguments = {dir_.path(), host_timeout, service_timeout};
  return std::make_unique<ExecutorProcess>(options);
}

std::vector<ResultFile> ExecutorTest::run_checks(const std::vector<RequestLines>& requests,
                                                 const std::string& host_timeout,
                                                 const std::string& service_timeout,
                                                 ExecutorOptions options) {
  auto executor = start(host_timeout, service_timeout, options);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_TRUE(executor->wait_for_prompts(i + 1, limit_)) << "no prompt before request " << i;
    EXPECT_TRUE(executor->send(format_request(requests[i])));
  }
  EXPECT_TRUE(executor->wait_for_prompts(requests.size() + 1, limit_));
  executor->close_input();
  const auto status = executor->wait_exit(limit_);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "executor did not exit with 0; stderr: " << executor->error_output();
  EXPECT_EQ(executor->output(), std::string(requests.size() + 1, '*'));
  return read_result_files(dir_.path());
}

ResultFile ExecutorTest::run_check(const RequestLines& request, const std::string& host_timeout,
                                   const std::string& service_timeout, ExecutorOptions options) {
  auto files = run_checks({request}, host_timeout, service_timeout, options);
  EXPECT_EQ(files.size(), 1u);
  if (files.empty()) return ResultFile{};
  EXPECT_TRUE(files[0].has_marker);
  return files[0];
}

int return_code_of(const ResultFile& file) {
  const std::string value = result_field(file.content, "return_code");
  return value.empty() ? -1000 : std::stoi(value);
}

std::string output_of(const ResultFile& file) { return result_field(file.content, "output"); }
