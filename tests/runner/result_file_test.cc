// SPDX-License-Identifier: Apache-2.0
#include "runner/result_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runner/output_escaping.h"
#include "support/result_files.h"
#include "support/temp_dir.h"

namespace {

TEST(OutputEscapingTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"OK\n", "OK\\n"},
      {"a\nb\\c\n", "a\\nb\\\\c\\n"},
      {"\n\n", "\\n\\n"},
      {"\\\\", "\\\\\\\\"},
      {"cr\rtab\t", "cr\rtab\t"},
      {"\xff\x80", "\xff\x80"},
  };
  for (const auto& [text, escaped] : cases) {
    char out[64];
    const size_t length = escape_output(text.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out, length), escaped) << text;
  }
}

TEST(OutputEscapingTest, UnescapeReversesEveryEscapeAndRefusesOthers) {
  for (const std::string text : {"", "plain", "OK\n", "a\nb\\c\n", "\\\\n", "cr\rtab\t"}) {
    char out[64];
    const size_t length = escape_output(text.c_str(), out, sizeof out);
    std::string back;
    EXPECT_TRUE(unescape_output(std::string_view(out, length), &back)) << text;
    EXPECT_EQ(back, text);
  }
  for (const char* broken : {"\\", "a\\", "\\t", "x\\\\\\"}) {
    std::string back;
    EXPECT_FALSE(unescape_output(broken, &back)) << broken;
  }
}

TEST(OutputEscapingTest, NeverOverrunsNorSplitsAPair) {
  char out[5];
  std::memset(out, '#', sizeof out);
  // "ab" fits, the escape of the line feed (2 bytes) fits, the next would not.
  EXPECT_EQ(escape_output("ab\n\\x", out, 4), 4u);
  EXPECT_EQ(std::string(out, 5), "ab\\n#");
  EXPECT_EQ(escape_output("abc\n", out, 4), 3u);
}

TEST(OutputEscapingTest, WorstCaseFitsTheResultBuffer) {
  static CheckRequest request;
  static CheckOutcome outcome;
  std::memset(request.host_name, 'h', sizeof request.host_name - 2);
  request.host_name[sizeof request.host_name - 2] = '\n';
  request.host_name[sizeof request.host_name - 1] = '\0';
  std::memset(request.service_description, 's', sizeof request.service_description - 1);
  request.service_description[sizeof request.service_description - 1] = '\0';
  std::strcpy(request.latency, "12345678901234\n");
  std::memset(outcome.output, '\n', OUTPUT_SIZE - 1);
  outcome.output[OUTPUT_SIZE - 1] = '\0';
  outcome.return_code = -2147483647 - 1;
  outcome.start_time = {-2147483647 - 1, 999};
  outcome.finish_time = {-2147483647 - 1, 999};
  static char buffer[RESULT_FILE_CAPACITY];
  const size_t length = format_check_result(buffer, sizeof buffer, 2147483647, request, outcome);
  ASSERT_LT(length, sizeof buffer);
  // All 16383 line feeds arrived escaped, and the file ends with one line feed.
  const std::string text(buffer, length);
  EXPECT_EQ(text.size() - text.find("output=") - 7, 2u * (OUTPUT_SIZE - 1) + 1);
  EXPECT_EQ(text.back(), '\n');
}

TEST(FormatCheckResultTest, ExactBytes) {
  static CheckRequest request;
  static CheckOutcome outcome;
  std::strcpy(request.host_name, "router\n");
  std::strcpy(request.latency, "0.012\n");
  std::strcpy(outcome.output, "a\nb\\c\n");
  outcome.return_code = 2;
  outcome.start_time = {1700000000, 5};
  outcome.finish_time = {1700000001, 250};
  char buffer[RESULT_FILE_CAPACITY];

  std::strcpy(request.service_description, "\n");
  std::string host(buffer, format_check_result(buffer, sizeof buffer, 4242, request, outcome));
  EXPECT_EQ(host,
            "host_name=router\n"
            "### Check result created by fastprobe(4242)\n"
            "check_type=0\ncheck_options=0\nscheduled_check=1\nreschedule_check=1\n"
            "latency=0.012\n"
            "start_time=1700000000.005\nfinish_time=1700000001.250\n"
            "return_code=2\n"
            "output=a\\nb\\\\c\\n\n");

  std::strcpy(request.service_description, "PING check\n");
  std::string service(buffer, format_check_result(buffer, sizeof buffer, 4242, request, outcome));
  EXPECT_EQ(service.substr(0, 51),
            "host_name=router\nservice_description=PING check\n###");

  outcome.output[0] = '\0';
  std::string empty(buffer, format_check_result(buffer, sizeof buffer, 1, request, outcome));
  EXPECT_EQ(empty.substr(empty.size() - 22), "return_code=2\noutput=\n");
}

// Seconds are 64-bit: the year 2038 is no edge, and today's bytes are as before.
TEST(FormatCheckResultTest, SecondsPastTheYear2038) {
  struct Case {
    time_t sec;
    const char* expected;
  };
  const Case cases[] = {
      {1700000000, "start_time=1700000000.007\nfinish_time=1700000000.007\n"},
      {2147483647, "start_time=2147483647.007\nfinish_time=2147483647.007\n"},
      {2147483648, "start_time=2147483648.007\nfinish_time=2147483648.007\n"},
      {4102444800, "start_time=4102444800.007\nfinish_time=4102444800.007\n"},
      {-1, "start_time=-1.007\nfinish_time=-1.007\n"},
  };
  static CheckRequest request;
  static CheckOutcome outcome;
  std::strcpy(request.host_name, "h\n");
  std::strcpy(request.service_description, "\n");
  std::strcpy(request.latency, "0\n");
  for (const Case& c : cases) {
    outcome.start_time = {c.sec, 7};
    outcome.finish_time = {c.sec, 7};
    char buffer[RESULT_FILE_CAPACITY];
    const std::string text(buffer, format_check_result(buffer, sizeof buffer, 1, request, outcome));
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.sec << "\n" << text;
  }
}

// A marker never follows a planted link and never reuses a file.
TEST(CreateMarkerTest, RefusesLinksAndExistingFiles) {
  TempDir dir;
  const std::string target = dir.file("victim");
  {
    std::FILE* f = std::fopen(target.c_str(), "w");
    std::fputs("keep me", f);
    std::fclose(f);
  }
  const std::string link_to_existing = dir.file("c123456.ok");
  ASSERT_EQ(symlink(target.c_str(), link_to_existing.c_str()), 0);
  EXPECT_FALSE(create_marker(link_to_existing.c_str(), getuid(), getgid()));
  EXPECT_EQ(read_file(target), "keep me");

  const std::string dangling_target = dir.file("would-be-created");
  const std::string dangling = dir.file("c654321.ok");
  ASSERT_EQ(symlink(dangling_target.c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(create_marker(dangling.c_str(), getuid(), getgid()));
  EXPECT_NE(access(dangling_target.c_str(), F_OK), 0);

  EXPECT_FALSE(create_marker(target.c_str(), getuid(), getgid()));
  EXPECT_EQ(read_file(target), "keep me");

  const std::string fresh = dir.file("cabcdef.ok");
  EXPECT_TRUE(create_marker(fresh.c_str(), getuid(), getgid()));
  struct stat info {};
  ASSERT_EQ(lstat(fresh.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_size, 0);
}

}  // namespace
