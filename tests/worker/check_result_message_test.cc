// SPDX-License-Identifier: Apache-2.0
#include "worker/check_result_message.h"

#include <gtest/gtest.h>

#include <string>

#include "worker/payload_codec.h"

namespace {

CheckResultMessage service_result() {
  CheckResultMessage message;
  message.host_name = "web01";
  message.service_description = "HTTP";
  message.core_start_time = 1700000000.75;
  message.start_time = 1700000001.005;
  message.finish_time = 1700000001.017;
  message.latency = 0.5;
  message.return_code = 2;
  message.source = "fastprobe worker on w1";
  message.output = "HTTP CRITICAL\nC:\\temp\\new\n";
  return message;
}

TEST(CheckResultMessage, WritesTheKeysInOrderWithEscapedOutput) {
  EXPECT_EQ(format_check_result_text(service_result()),
            "type=active\n"
            "host_name=web01\n"
            "service_description=HTTP\n"
            "core_start_time=1700000000.750000\n"
            "start_time=1700000001.005000\n"
            "finish_time=1700000001.017000\n"
            "latency=0.500000\n"
            "return_code=2\n"
            "exited_ok=1\n"
            "early_timeout=0\n"
            "source=fastprobe worker on w1\n"
            "output=HTTP CRITICAL\\nC:\\\\temp\\\\new\\n\n");
}

TEST(CheckResultMessage, HostResultsHaveNoServiceAndNoValueIsEverEmpty) {
  CheckResultMessage message;
  message.host_name = "router\n7";
  message.latency = -3;
  message.early_timeout = true;
  message.return_code = 3;
  EXPECT_EQ(format_check_result_text(message),
            "type=active\n"
            "host_name=router 7\n"
            "core_start_time=0.000000\n"
            "start_time=0.000000\n"
            "finish_time=0.000000\n"
            "latency=0.000000\n"
            "return_code=3\n"
            "exited_ok=1\n"
            "early_timeout=1\n"
            "source=fastprobe worker\n"
            "output=(No output returned from plugin)\n");
  const std::string text = format_check_result_text(message);
  EXPECT_EQ(text.find("reschedule_check"), std::string::npos);
  EXPECT_EQ(text.find("=\n"), std::string::npos);
}

TEST(CheckResultMessage, RoundTripsPlainAndKeyed) {
  const JobKey key("should_be_changed");
  for (const JobKey* used : {static_cast<const JobKey*>(nullptr), &key}) {
    const std::string payload = encode_check_result(service_result(), used);
    std::string text;
    std::string error;
    ASSERT_TRUE(decode_payload(payload, used, &text, &error)) << error;
    EXPECT_EQ(text, format_check_result_text(service_result()));
    CheckResultMessage back;
    ASSERT_TRUE(decode_check_result(payload, used, &back, &error)) << error;
    EXPECT_EQ(back.host_name, "web01");
    EXPECT_EQ(back.service_description, "HTTP");
    EXPECT_DOUBLE_EQ(back.core_start_time, 1700000000.75);
    EXPECT_DOUBLE_EQ(back.start_time, 1700000001.005);
    EXPECT_DOUBLE_EQ(back.finish_time, 1700000001.017);
    EXPECT_DOUBLE_EQ(back.latency, 0.5);
    EXPECT_EQ(back.return_code, 2);
    EXPECT_FALSE(back.early_timeout);
    EXPECT_EQ(back.source, "fastprobe worker on w1");
    EXPECT_EQ(back.output, "HTTP CRITICAL\nC:\\temp\\new\n");
  }
}

TEST(CheckResultMessage, MakesTheResultOfAJobFromItsResultFile) {
  struct Case {
    const char* name;
    CheckJob job;
    ResultFileRecord record;
    double core_start_time;
    double latency;
    bool early_timeout;
  };
  CheckJob service_job;
  service_job.type = "service";
  service_job.host_name = "web01";
  service_job.service_description = "HTTP";
  service_job.start_time_text = "1700000000.250000";
  service_job.start_time = 1700000000.25;
  service_job.core_time_text = "1700000000.750000";
  service_job.core_time = 1700000000.75;
  CheckJob early_core = service_job;  // clocks apart: never a negative latency
  early_core.core_time = 1700000000.0;
  CheckJob no_core_time = service_job;
  no_core_time.core_time_text.clear();
  no_core_time.core_time = 0;
  ResultFileRecord ok{"web01", "HTTP", true, 1700000001.005, 1700000001.017, 0, "HTTP OK\n", ""};
  ResultFileRecord timed_out = ok;
  timed_out.return_code = 3;
  timed_out.output = "(Check Timed Out After 30 Seconds)\n";
  ResultFileRecord says_it_timed_out = timed_out;
  says_it_timed_out.return_code = 2;
  const Case cases[] = {
      {"ok", service_job, ok, 1700000000.75, 0.5, false},
      {"timed out", service_job, timed_out, 1700000000.75, 0.5, true},
      {"plugin text, other code", service_job, says_it_timed_out, 1700000000.75, 0.5, false},
      {"core earlier than schedule", early_core, ok, 1700000000.0, 0, false},
      {"no core time", no_core_time, ok, 1700000000.25, 0, false},
  };
  for (const Case& c : cases) {
    const CheckResultMessage message = make_check_result(c.job, c.record, "src");
    EXPECT_EQ(message.host_name, "web01") << c.name;
    EXPECT_EQ(message.service_description, "HTTP") << c.name;
    EXPECT_DOUBLE_EQ(message.core_start_time, c.core_start_time) << c.name;
    EXPECT_DOUBLE_EQ(message.start_time, c.record.start_time) << c.name;
    EXPECT_DOUBLE_EQ(message.finish_time, c.record.finish_time) << c.name;
    EXPECT_DOUBLE_EQ(message.latency, c.latency) << c.name;
    EXPECT_EQ(message.return_code, c.record.return_code) << c.name;
    EXPECT_EQ(message.early_timeout, c.early_timeout) << c.name;
    EXPECT_EQ(message.source, "src") << c.name;
    EXPECT_EQ(message.output, c.record.output) << c.name;
  }
}

TEST(CheckResultMessage, DecodingRefusesResultsThatLackKeys) {
  const std::string text = format_check_result_text(service_result());
  for (const char* key : {"host_name=", "start_time=", "finish_time=", "return_code=", "output="}) {
    std::string broken = text;
    const size_t at = broken.find(std::string("\n") + key) + 1;
    broken.erase(at, broken.find('\n', at) - at + 1);
    CheckResultMessage message;
    std::string error;
    EXPECT_FALSE(decode_check_result(encode_payload(broken, nullptr), nullptr, &message, &error))
        << key;
  }
}

}  // namespace
