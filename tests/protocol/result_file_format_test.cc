// SPDX-License-Identifier: Apache-2.0
#include "protocol/result_file_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "protocol/output_escaping.h"
#include "support/executor_fixture.h"
#include "support/temp_dir.h"

namespace {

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

// The file as one printf format wrote it, cut where a buffer of `capacity`
// bytes ends, as the writer wrote it before it formatted without printf.
std::string printf_result(size_t capacity, pid_t pid, const CheckRequest& request,
                          const CheckOutcome& outcome) {
  char text[2 * RESULT_FILE_CAPACITY];
  const int length = std::snprintf(
      text, sizeof text,
      "host_name=%s%s%s### Check result created by fastprobe(%d)\ncheck_type=0\n"
      "check_options=0\nscheduled_check=1\nreschedule_check=1\nlatency=%sstart_time=%lld.%03u\n"
      "finish_time=%lld.%03u\nreturn_code=%d\noutput=",
      request.host_name, is_host_check(request) ? "" : "service_description=",
      is_host_check(request) ? "" : request.service_description, static_cast<int>(pid),
      request.latency, static_cast<long long>(outcome.start_time.sec),
      static_cast<unsigned>(outcome.start_time.msec),
      static_cast<long long>(outcome.finish_time.sec),
      static_cast<unsigned>(outcome.finish_time.msec), outcome.return_code);
  std::string file(text, std::min(static_cast<size_t>(length), capacity - 1));
  char escaped[2 * OUTPUT_SIZE];
  file.append(escaped, escape_output(outcome.output, escaped, capacity - file.size() - 1));
  return file + "\n";
}

// Every number at its edges, and buffers that end inside each part: the same
// bytes as printf gave.
TEST(FormatCheckResultTest, SameBytesAsPrintf) {
  struct Numbers {
    pid_t pid;
    CheckTime start;
    CheckTime finish;
    int return_code;
  };
  const Numbers numbers[] = {
      {1, {0, 0}, {0, 1}, 0},
      {4242, {1700000000, 5}, {1700000001, 250}, 2},
      {2147483647, {-1, 999}, {-10, 10}, -1},
      {2147483647, {INT64_MAX, 999}, {INT64_MIN, 0}, INT_MIN},
      {99, {4102444800, 100}, {9999999999, 99}, INT_MAX},
  };
  static CheckRequest request;
  static CheckOutcome outcome;
  std::strcpy(request.host_name, "router\n");
  std::strcpy(request.latency, "0.012\n");
  std::strcpy(outcome.output, "a\nb\\c\n");
  static char buffer[RESULT_FILE_CAPACITY];
  for (const char* service : {"\n", "PING check\n"}) {
    std::strcpy(request.service_description, service);
    for (const Numbers& n : numbers) {
      outcome.start_time = n.start;
      outcome.finish_time = n.finish;
      outcome.return_code = n.return_code;
      for (size_t capacity = 2; capacity < 400; ++capacity) {
        const std::string written(buffer,
                                  format_check_result(buffer, capacity, n.pid, request, outcome));
        ASSERT_EQ(written, printf_result(capacity, n.pid, request, outcome))
            << capacity << " bytes, pid " << n.pid << ", code " << n.return_code;
      }
      const std::string whole(buffer,
                              format_check_result(buffer, sizeof buffer, n.pid, request, outcome));
      EXPECT_EQ(whole, printf_result(sizeof buffer, n.pid, request, outcome));
    }
  }
}

const std::string kServiceFile =
    "host_name=web01\n"
    "service_description=HTTP\n"
    "### Check result created by fastprobe(4711)\n"
    "check_type=0\n"
    "check_options=0\n"
    "scheduled_check=1\n"
    "reschedule_check=1\n"
    "latency=5a17c0de\n"
    "start_time=1700000000.005\n"
    "finish_time=1700000000.017\n"
    "return_code=2\n"
    "output=HTTP CRITICAL - refused\\nconnect: C:\\\\x\\n\n";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(ResultFileReader, ReadsTheExecutorsFormat) {
  ResultFileRecord record;
  std::string error;
  ASSERT_TRUE(parse_result_file(kServiceFile, &record, &error)) << error;
  EXPECT_EQ(record.host_name, "web01");
  EXPECT_TRUE(record.has_service);
  EXPECT_EQ(record.service_description, "HTTP");
  EXPECT_EQ(record.latency_text, "5a17c0de");
  EXPECT_DOUBLE_EQ(record.start_time, 1700000000.005);
  EXPECT_DOUBLE_EQ(record.finish_time, 1700000000.017);
  EXPECT_EQ(record.return_code, 2);
  EXPECT_EQ(record.output, "HTTP CRITICAL - refused\nconnect: C:\\x\n");

  const std::string host_file = replaced(kServiceFile, "service_description=HTTP\n", "");
  ASSERT_TRUE(parse_result_file(host_file, &record, &error)) << error;
  EXPECT_FALSE(record.has_service);
  EXPECT_EQ(record.service_description, "");
}

TEST(ResultFileReader, RefusesTruncatedAndMalformedFiles) {
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"", "no output line"},
      {kServiceFile.substr(0, kServiceFile.size() - 1), "ends inside a line"},
      {kServiceFile.substr(0, kServiceFile.find("return_code")), "no output line"},
      {kServiceFile.substr(0, kServiceFile.find("finish_time") + 5), "ends inside a line"},
      {kServiceFile + "host_name=other\n", "lines after the output"},
      {replaced(kServiceFile, "host_name=web01\n", ""), "lacks host_name"},
      {replaced(kServiceFile, "return_code=2\n", ""), "lacks host_name"},
      {replaced(kServiceFile, "start_time=1700000000.005", "start_time=1700000000"), "bad start_time"},
      {replaced(kServiceFile, "finish_time=1700000000.017", "finish_time=x.017"), "bad finish_time"},
      {replaced(kServiceFile, "return_code=2", "return_code=two"), "bad return_code"},
      {replaced(kServiceFile, "return_code=2", "return_code=99999999999"), "bad return_code"},
      {replaced(kServiceFile, "latency=5a17c0de\n", "latency\n"), "without '='"},
      {replaced(kServiceFile, "refused\\n", "refused\\t"), "malformed escape"},
  };
  for (const Case& c : cases) {
    ResultFileRecord record;
    std::string error;
    EXPECT_FALSE(parse_result_file(c.content, &record, &error)) << c.content;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.content << "\n-> " << error;
  }
}

TEST(ResultFileReader, ReportsFilesThatCannotBeRead) {
  TempDir dir;
  ResultFileRecord record;
  std::string error;
  EXPECT_FALSE(read_result_file(dir.file("cmissing"), &record, &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  std::ofstream(dir.file("chuge")) << std::string(2 << 20, 'x');
  EXPECT_FALSE(read_result_file(dir.file("chuge"), &record, &error));
  EXPECT_NE(error.find("larger than 1 MiB"), std::string::npos) << error;
}

// What the executor itself writes, read back: plain, multi-line with
// backslashes, empty output, a missing plugin and a time-out.
class ExecutorResultFileTest : public ExecutorTest {};

TEST_F(ExecutorResultFileTest, ReadsBackWhatTheExecutorWrote) {
  struct Case {
    RequestLines request;
    int return_code;
    std::string output;
  };
  const Case cases[] = {
      {host_request("/bin/echo PING OK", "web01"), 0, "PING OK\n"},
      {service_request("/usr/bin/printf 'WARN a\\\\nb\\nline 2\\\\\\n'; exit 1", "Disk"), 1,
       "WARN a\\nb\nline 2\\\n"},
      {service_request("/bin/true", "Empty"), 0, "(No output returned from plugin)\n"},
      {service_request("/nonexistent/check_nothing", "Missing"), 127, ""},
      {service_request("/bin/sleep 30", "Slow"), 3, "(Check Timed Out After 1 Seconds)\n"},
  };
  std::vector<RequestLines> requests;
  for (const Case& c : cases) requests.push_back(c.request);
  const std::vector<ResultFile> files = run_checks(requests, "10", "1");
  ASSERT_EQ(files.size(), std::size(cases));
  size_t matched = 0;
  for (const ResultFile& file : files) {
    ResultFileRecord record;
    std::string error;
    ASSERT_TRUE(read_result_file(file.path, &record, &error)) << error << "\n" << file.content;
    for (const Case& c : cases) {
      const bool host = c.request.service_description.empty();
      if (record.has_service == host ||
          (!host && record.service_description != c.request.service_description)) {
        continue;
      }
      ++matched;
      EXPECT_EQ(record.host_name, c.request.host_name);
      EXPECT_EQ(record.return_code, c.return_code) << record.output;
      if (!c.output.empty()) {
        EXPECT_EQ(record.output, c.output);
      }
      EXPECT_GT(record.start_time, 1.6e9);
      EXPECT_GE(record.finish_time, record.start_time);
    }
  }
  EXPECT_EQ(matched, std::size(cases));
}

}  // namespace
