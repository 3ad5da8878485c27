// SPDX-License-Identifier: Apache-2.0
// The request loop with a stand-in for the plugin path, as a fuzzer drives
// it: no process is created, the loop's own work is all that runs.
#include "runner/request_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/result_files.h"
#include "support/temp_dir.h"

namespace {

struct StandInCall {
  std::string command_line;
  int32_t timeout;
};
std::vector<StandInCall> calls;

void stand_in_check(char* command_line, int32_t timeout, CheckOutcome& outcome) {
  calls.push_back({command_line, timeout});
  std::snprintf(outcome.output, sizeof outcome.output, "ran %zu\n", calls.size());
  outcome.return_code = static_cast<int32_t>(calls.size());
}

// Sends the loop's prompts to a pipe for the time of the test.
class CapturedPrompts {
 public:
  CapturedPrompts() {
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    saved_stdout_ = dup(STDOUT_FILENO);
    dup2(pipe_[1], STDOUT_FILENO);
  }
  ~CapturedPrompts() {
    dup2(saved_stdout_, STDOUT_FILENO);
    close(saved_stdout_);
    close(pipe_[0]);
    close(pipe_[1]);
  }
  std::string taken() {
    char buffer[256];
    const ssize_t count = read(pipe_[0], buffer, sizeof buffer);
    return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : "";
  }

 private:
  int pipe_[2];
  int saved_stdout_;
};

TEST(RequestLoopTest, ServesEveryRequestThroughTheGivenCheck) {
  TempDir dir;
  std::string input =
      "h1\n\n0.1\n/usr/lib/check_a -x\n"
      "h2\nsvc\n0.2\ncheck_b\n"
      "h3\n \n0.3\n/bin/c\n"
      "h4\n\n0.4\n";  // incomplete: dropped
  std::FILE* stream = fmemopen(input.data(), input.size(), "r");
  ASSERT_NE(stream, nullptr);
  const ExecutorSettings settings{dir.path().c_str(), 11, 22, getuid(), getgid()};
  static CheckRequest request;
  static CheckOutcome outcome;
  calls.clear();
  std::string prompts;
  {
    CapturedPrompts captured;
    serve_requests(stream, settings, request, outcome, stand_in_check);
    prompts = captured.taken();
  }
  std::fclose(stream);
  EXPECT_EQ(prompts, "****");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].command_line, "/usr/lib/check_a -x\n");
  EXPECT_EQ(calls[0].timeout, 11);
  EXPECT_EQ(calls[1].command_line, "check_b\n");
  EXPECT_EQ(calls[1].timeout, 22);
  EXPECT_EQ(calls[2].timeout, 22);
  const auto files = read_result_files(dir.path());
  ASSERT_EQ(files.size(), 3u);
  for (const auto& file : files) {
    EXPECT_TRUE(file.has_marker);
    const int code = std::stoi(result_field(file.content, "return_code"));
    EXPECT_EQ(result_field(file.content, "output"), "ran " + std::to_string(code) + "\\n");
    EXPECT_EQ(result_field(file.content, "host_name"), "h" + std::to_string(code));
  }
}

}  // namespace
