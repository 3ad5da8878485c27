// SPDX-License-Identifier: Apache-2.0
// The executor driven over pipes as the core drives it: arguments, prompts,
// request lines and the files that come out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/executor_fixture.h"

namespace {

using std::chrono::milliseconds;

struct StartCase {
  std::vector<std::string> arguments;
  int status;
  std::string output;        // standard output
  std::string error_output;  // standard error
};

constexpr const char* kUsage =
    "Usage: probe-name CHECKRESULTPATH HOST_CHECK_TIMEOUT SERVICE_CHECK_TIMEOUT\n";

std::string bad_timeout(const std::string& which, const std::string& text) {
  return "Bad " + which + " \"" + text + "\": not a whole number of seconds from 0 to 2147483647\n";
}

// What the executor does with its arguments before it would prompt: usage on
// standard error and status 1 for a wrong count or a bad time-out (naming
// it), usage or version on standard output and status 0 when asked for.
TEST(UsageTest, ArgumentsBeforeAnyPrompt) {
  const std::string usage = kUsage;
  const std::vector<StartCase> cases = {
      {{}, 1, "", usage},
      {{"/tmp", "1"}, 1, "", usage},
      {{"/tmp", "1", "2", "3"}, 1, "", usage},
      {{"--help", "x"}, 1, "", usage},
      {{"--help"}, 0, usage, ""},
      {{"--version"}, 0, "fastprobe 1.0.0\n", ""},
      {{"/tmp", "abc", "5"}, 1, "", usage + bad_timeout("HOST_CHECK_TIMEOUT", "abc")},
      {{"/tmp", "5", "-5"}, 1, "", usage + bad_timeout("SERVICE_CHECK_TIMEOUT", "-5")},
      {{"/tmp", "1.5", ""}, 1, "",
       usage + bad_timeout("HOST_CHECK_TIMEOUT", "1.5") + bad_timeout("SERVICE_CHECK_TIMEOUT", "")},
      {{"/tmp", "4294967297", "0"}, 1, "", usage + bad_timeout("HOST_CHECK_TIMEOUT", "4294967297")},
      {{"/tmp", "2147483648", "0"}, 1, "", usage + bad_timeout("HOST_CHECK_TIMEOUT", "2147483648")},
      {{"/tmp", " 5", "5 "}, 1, "",
       usage + bad_timeout("HOST_CHECK_TIMEOUT", " 5") + bad_timeout("SERVICE_CHECK_TIMEOUT", "5 ")},
      {{"/tmp", "+5", "5x"}, 1, "",
       usage + bad_timeout("HOST_CHECK_TIMEOUT", "+5") + bad_timeout("SERVICE_CHECK_TIMEOUT", "5x")},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& argument : c.arguments) shown += "[" + argument + "]";
    SCOPED_TRACE("arguments " + shown);
    ExecutorOptions options;
    options.arguments = c.arguments;
    options.argument0 = "probe-name";
    ExecutorProcess executor(options);
    executor.close_input();
    const auto status = executor.wait_exit(milliseconds(10000));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    EXPECT_EQ(executor.output(), c.output);
    EXPECT_EQ(executor.error_output(), c.error_output);
  }
}

class RequestProtocolTest : public ExecutorTest {};

TEST_F(RequestProtocolTest, EndOfInputRightAfterPromptExitsZero) {
  auto executor = start();
  ASSERT_TRUE(executor->wait_for_prompts(1, limit_));
  executor->close_input();
  const auto status = executor->wait_exit(limit_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(executor->output(), "*");
  EXPECT_TRUE(list_directory(dir_.path()).empty());
}

TEST_F(RequestProtocolTest, EndOfInputMidRequestDropsIt) {
  for (const std::string partial : {"host1\n", "host1\n\n", "host1\n\n0.1\n", "host1\n\n0.1\n/bin/tr"}) {
    TempDir dir;
    ExecutorOptions options;
    options.arguments = {dir.path(), "0", "0"};
    ExecutorProcess executor(options);
    ASSERT_TRUE(executor.send(partial));
    executor.close_input();
    const auto status = executor.wait_exit(limit_);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // A command line that the end of input cuts off before its line feed is
    // not run: the executor ends as at end of input.
    EXPECT_EQ(executor.output(), "*") << partial;
    EXPECT_TRUE(list_directory(dir.path()).empty()) << partial;
  }
}

TEST_F(RequestProtocolTest, RequestsWrittenAtOnceAreServedInOrder) {
  const std::string log = dir_.file("order.log");
  TempDir results;
  std::string requests;
  for (int i = 1; i <= 5; ++i) {
    requests += format_request(host_request("echo " + std::to_string(i) + " >> " + log, "h" + std::to_string(i)));
  }
  ExecutorOptions options;
  options.arguments = {results.path(), "0", "0"};
  ExecutorProcess executor(options);
  ASSERT_TRUE(executor.send(requests));
  executor.close_input();
  const auto status = executor.wait_exit(limit_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(executor.output(), "******");
  EXPECT_EQ(read_file(log), "1\n2\n3\n4\n5\n");
  const auto files = read_result_files(results.path());
  ASSERT_EQ(files.size(), 5u);
  for (const auto& file : files) EXPECT_TRUE(file.has_marker);
}

TEST_F(RequestProtocolTest, PromptComesOnlyAfterResultAndMarker) {
  auto executor = start();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(executor->wait_for_prompts(i, limit_));
    // Every earlier request is complete on disk when its next prompt arrives.
    const auto files = read_result_files(dir_.path());
    ASSERT_EQ(files.size(), static_cast<size_t>(i - 1));
    for (const auto& file : files) EXPECT_TRUE(file.has_marker);
    ASSERT_TRUE(executor->send(format_request(host_request("/bin/true"))));
  }
}

// The exact bytes of a host and a service check's file. Only the process id
// and the time stamps vary, and they are checked for their form.
TEST_F(RequestProtocolTest, HostAndServiceFilesHaveExactContent) {
  const std::string command = test_program("scripted_plugin") + " print:OK\\n exit:1";
  auto executor = start();
  const pid_t pid = executor->pid();
  ASSERT_TRUE(executor->wait_for_prompts(1, limit_));
  ASSERT_TRUE(executor->send("web01\n\n0.250\n" + command + "\n"));
  ASSERT_TRUE(executor->wait_for_prompts(2, limit_));
  const auto host_files = read_result_files(dir_.path());
  ASSERT_TRUE(executor->send("web01\n \n1.5\n" + command + "\n"));
  ASSERT_TRUE(executor->wait_for_prompts(3, limit_));
  executor->close_input();
  ASSERT_TRUE(executor->wait_exit(limit_));

  ASSERT_EQ(host_files.size(), 1u);
  auto files = read_result_files(dir_.path());
  ASSERT_EQ(files.size(), 2u);
  const ResultFile& host = host_files[0];
  const ResultFile& service = files[0].path == host.path ? files[1] : files[0];

  // Replaces the digits of the time stamps, which vary, by a fixed form.
  auto with_times_masked = [](std::string text) {
    for (const std::string key : {"start_time=", "finish_time="}) {
      const auto at = text.find(key);
      if (at == std::string::npos) continue;
      const auto begin = at + key.size();
      const auto end = text.find('\n', begin);
      const std::string stamp = text.substr(begin, end - begin);
      const auto dot = stamp.find('.');
      const bool form = dot != std::string::npos && dot > 0 && stamp.size() - dot == 4 &&
                        stamp.find_first_not_of("0123456789.") == std::string::npos;
      text.replace(begin, end - begin, form ? "S.mmm" : "(bad time stamp " + stamp + ")");
    }
    return text;
  };
  const std::string header = "### Check result created by fastprobe(" + std::to_string(pid) +
                             ")\ncheck_type=0\ncheck_options=0\nscheduled_check=1\n"
                             "reschedule_check=1\n";
  EXPECT_EQ(with_times_masked(host.content),
            "host_name=web01\n" + header +
                "latency=0.250\nstart_time=S.mmm\nfinish_time=S.mmm\nreturn_code=1\n"
                "output=OK\\n\n");
  EXPECT_EQ(with_times_masked(service.content),
            "host_name=web01\nservice_description= \n" + header +
                "latency=1.5\nstart_time=S.mmm\nfinish_time=S.mmm\nreturn_code=1\n"
                "output=OK\\n\n");
  EXPECT_EQ(host.content.find("service_description"), std::string::npos);
  EXPECT_NE(service.content.find("host_name=web01\nservice_description= \n### "), std::string::npos);
  EXPECT_NE(host.content.find("latency=0.250\n"), std::string::npos);
  EXPECT_NE(service.content.find("latency=1.5\n"), std::string::npos);
  EXPECT_LE(std::stod(result_field(host.content, "start_time")),
            std::stod(result_field(host.content, "finish_time")));
}

// Which time-out applies: the host one for a bare line feed, the service one
// for anything else.
TEST_F(RequestProtocolTest, TimeOutArgumentsByKindOfCheck) {
  struct Case {
    std::string host_timeout, service_timeout;
    bool host_check;
    std::string expected;
  };
  // A plugin that SIGKILLs itself shows which time-out was in force in the
  // text, without having to wait for it.
  const std::vector<Case> cases = {
      {"7", "9", true, "(Check Timed Out After 7 Seconds)\\n"},
      {"7", "9", false, "(Check Timed Out After 9 Seconds)\\n"},
      {"0", "9", true, "(Check Timed Out After 0 Seconds)\\n"},
      {"012", "0", true, "(Check Timed Out After 12 Seconds)\\n"},
      {"0", "2147483647", false, "(Check Timed Out After 2147483647 Seconds)\\n"},
  };
  const std::string command = test_program("scripted_plugin") + " raise:9";
  for (const auto& c : cases) {
    TempDir dir;
    ExecutorOptions options;
    options.arguments = {dir.path(), c.host_timeout, c.service_timeout};
    ExecutorProcess executor(options);
    ASSERT_TRUE(executor.send(format_request(c.host_check ? host_request(command) : service_request(command))));
    executor.close_input();
    ASSERT_TRUE(executor.wait_exit(limit_));
    const auto files = read_result_files(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(output_of(files[0]), c.expected) << c.host_timeout << "/" << c.service_timeout;
    EXPECT_EQ(return_code_of(files[0]), 3);
  }
}

// A line longer than its field is cut and the rest of it dropped: the request
// is not run, its result (under the cut names) says which line was too long,
// and the next request is read in step. One case per field, each just beyond
// its limit and far beyond it.
TEST_F(RequestProtocolTest, OverlongLineIsRefusedAndTheProtocolStaysInStep) {
  struct Case {
    int field;
    size_t limit;  // longest line taken whole, line feed included
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, 255, "(Host name too long: more than 254 bytes)\\n"},
      {1, 511, "(Service description too long: more than 510 bytes)\\n"},
      {2, 15, "(Latency too long: more than 14 bytes)\\n"},
      {3, 1023, "(Command line too long: more than 1022 bytes)\\n"},
  };
  const std::string marker = dir_.file("ran");
  for (const auto& c : cases) {
    for (const size_t length : {c.limit + 1, c.limit + 5000}) {
      SCOPED_TRACE("field " + std::to_string(c.field) + ", line of " + std::to_string(length));
      TempDir results;
      std::string fields[4] = {"host1", "svc1", "0.25", "/usr/bin/touch " + marker};
      const std::string long_text(length - 1 - (c.field == 3 ? fields[3].size() + 1 : 0), 'x');
      fields[c.field] = c.field == 3 ? fields[3] + " " + long_text : long_text;
      ExecutorOptions options;
      options.arguments = {results.path(), "0", "0"};
      ExecutorProcess executor(options);
      ASSERT_TRUE(executor.send(fields[0] + "\n" + fields[1] + "\n" + fields[2] + "\n" + fields[3] +
                                "\n" + format_request(host_request("/bin/echo next", "next"))));
      executor.close_input();
      const auto status = executor.wait_exit(limit_);
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
      EXPECT_EQ(executor.output(), "***");
      EXPECT_EQ(access(marker.c_str(), F_OK), -1) << "the cut request ran";

      const auto files = read_result_files(results.path());
      ASSERT_EQ(files.size(), 2u);
      const bool first_is_cut = result_field(files[0].content, "host_name") != "next";
      const ResultFile& cut = first_is_cut ? files[0] : files[1];
      const ResultFile& next = first_is_cut ? files[1] : files[0];
      EXPECT_TRUE(cut.has_marker && next.has_marker);
      EXPECT_EQ(return_code_of(cut), 3);
      EXPECT_EQ(output_of(cut), c.message);
      // Under the cut names: each field keeps what fits and ends its line.
      const char* const keys[3] = {"host_name", "service_description", "latency"};
      if (c.field < 3) {
        EXPECT_EQ(result_field(cut.content, keys[c.field]), fields[c.field].substr(0, c.limit - 1));
      }
      EXPECT_EQ(return_code_of(next), 0);
      EXPECT_EQ(output_of(next), "next\\n");
    }
  }
}

// A command line with no word in it is not run and is not OK.
TEST_F(RequestProtocolTest, EmptyOrBlankCommandLineIsUnknown) {
  std::vector<RequestLines> requests;
  for (const std::string command : {"", " ", "\t \r", "   \v\f"}) {
    requests.push_back(service_request(command, "blank" + std::to_string(requests.size())));
  }
  const auto files = run_checks(requests);
  ASSERT_EQ(files.size(), requests.size());
  for (const auto& file : files) {
    EXPECT_TRUE(file.has_marker);
    EXPECT_EQ(return_code_of(file), 3) << file.content;
    EXPECT_EQ(output_of(file), "(No command given)\\n") << file.content;
  }
}

}  // namespace
