// SPDX-License-Identifier: Apache-2.0
// What the executor's writer puts into a result file, the shared reader
// gives back: names, latency, times, code and output, byte for byte, up to
// the largest values a request and an outcome can hold.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "protocol/result_file_format.h"

namespace {

struct RoundTrip {
  const char* name;
  std::string host_name;
  std::string service_description;  // empty: a host check
  std::string latency;
  CheckTime start;
  CheckTime finish;
  int return_code;
  std::string output;
};

// Every byte but a NUL, which ends the executor's output text.
std::string every_byte() {
  std::string text;
  for (int byte = 1; byte < 256; ++byte) text += static_cast<char>(byte);
  return text;
}

std::string repeated(const std::string& piece, size_t length) {
  std::string text;
  while (text.size() + piece.size() <= length) text += piece;
  return text;
}

void fill(const RoundTrip& c, CheckRequest* request, CheckOutcome* outcome) {
  std::snprintf(request->host_name, sizeof request->host_name, "%s\n", c.host_name.c_str());
  std::snprintf(request->service_description, sizeof request->service_description, "%s\n",
                c.service_description.c_str());
  std::snprintf(request->latency, sizeof request->latency, "%s\n", c.latency.c_str());
  outcome->return_code = c.return_code;
  outcome->start_time = c.start;
  outcome->finish_time = c.finish;
  std::snprintf(outcome->output, sizeof outcome->output, "%s", c.output.c_str());
}

double seconds(const CheckTime& time) {
  return static_cast<double>(static_cast<long long>(time.sec) * 1000 + time.msec) / 1000.0;
}

TEST(ResultFileRoundTrip, TheReaderGivesBackWhatTheWriterWrote) {
  const std::string longest_output(OUTPUT_SIZE - 1, 'o');
  // clang-format off
  const RoundTrip cases[] = {
      {"host check", "web01", "", "0.012", {1700000000, 5}, {1700000001, 250}, 0, "PING OK\n"},
      {"service check", "web01", "HTTP", "0", {1700000000, 0}, {1700000000, 999}, 2,
       "HTTP CRITICAL\n"},
      {"empty output", "h", "s", "0", {1, 0}, {1, 0}, 0, ""},
      {"backslashes", "h", "s", "0", {1, 0}, {1, 0}, 1, "C:\\x \\\\ \\n \\"},
      {"line feeds", "h", "s", "0", {1, 0}, {1, 0}, 1, "\n\nfirst\nsecond\n\n"},
      {"performance data", "h", "", "0", {1, 0}, {1, 0}, 0,
       "OK - rta 0.1ms | rta=0.1ms;200;500;0; pl=0%;40;80;; \n| a|b|\n"},
      {"every byte", "h", "s", "0", {1, 0}, {1, 0}, 3, every_byte()},
      {"longest output", "h", "s", "0", {1, 0}, {1, 0}, 0, longest_output},
      {"longest output of line feeds", "h", "s", "0", {1, 0}, {1, 0}, 0,
       std::string(OUTPUT_SIZE - 1, '\n')},
      {"longest output of backslashes", "h", "s", "0", {1, 0}, {1, 0}, 0,
       std::string(OUTPUT_SIZE - 1, '\\')},
      {"longest output of escape look-alikes", "h", "s", "0", {1, 0}, {1, 0}, 0,
       repeated("\\n\n", OUTPUT_SIZE - 1)},
      {"longest names and latency", std::string(kMaxHostNameLength, 'h'),
       std::string(kMaxServiceDescriptionLength, 's'), std::string(kMaxLatencyLength, '9'),
       {4102444800, 999}, {4102444801, 0}, INT_MAX, longest_output},
      {"names with blanks and signs", "host = one", "Disk /var = 90% | x", "5a17c0de",
       {0, 0}, {0, 1}, -1, "x=1\n"},
      {"plugin not found", "h", "s", "0", {1, 0}, {1, 0}, 127, ""},
  };
  // clang-format on

  static CheckRequest request;
  static CheckOutcome outcome;
  static char buffer[RESULT_FILE_CAPACITY];
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    fill(c, &request, &outcome);
    const size_t length = format_check_result(buffer, sizeof buffer, 4242, request, outcome);
    ASSERT_LT(length, sizeof buffer);
    ResultFileRecord record;
    std::string error;
    ASSERT_TRUE(parse_result_file(std::string_view(buffer, length), &record, &error)) << error;
    EXPECT_EQ(record.host_name, c.host_name);
    EXPECT_EQ(record.has_service, !c.service_description.empty());
    EXPECT_EQ(record.service_description, c.service_description);
    EXPECT_EQ(record.latency_text, c.latency);
    EXPECT_EQ(record.start_time, seconds(c.start));
    EXPECT_EQ(record.finish_time, seconds(c.finish));
    EXPECT_EQ(record.return_code, c.return_code);
    EXPECT_EQ(record.output, c.output);
  }
}

TEST(ResultFileNames, ResultsAndMarkersAreToldApart) {
  struct Case {
    const char* name;
    bool result;
    bool marker;
  };
  const Case cases[] = {
      {"cAb3dE9", true, false},  {"c000000", true, false},     {"cAb3dE9.ok", false, true},
      {"c", false, false},       {"cAb3dE", false, false},     {"cAb3dE90", false, false},
      {"dAb3dE9", false, false}, {"c.b3dE9", false, false},    {"cAb3dE9.ok.ok", false, false},
      {".ok", false, false},     {"c.ok", false, false},       {"cAb3dE.ok", false, false},
      {"cAb3d-9", false, false}, {"cAb3dE9.OK", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_result_name(c.name), c.result) << c.name;
    EXPECT_EQ(is_marker_name(c.name), c.marker) << c.name;
  }
}

}  // namespace
