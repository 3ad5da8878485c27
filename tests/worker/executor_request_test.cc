// SPDX-License-Identifier: Apache-2.0
#include "worker/executor_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

CheckJob job(const std::string& type, const std::string& host, const std::string& service,
             const std::string& command) {
  CheckJob check;
  check.type = type;
  check.host_name = host;
  check.service_description = service;
  check.command_line = command;
  check.timeout = 10;
  return check;
}

TEST(ExecutorRequestTest, FourLinesPerJob) {
  struct Case {
    CheckJob job;
    double latency;
    std::string lines;
  };
  const std::string long_host(300, 'h');
  const Case cases[] = {
      {job("host", "web01", "", "/bin/true"), 0.25, "web01\n\n0.250\n/bin/true\n"},
      {job("service", "web01", "HTTP", "/p -H x"), 1.5, "web01\nHTTP\n1.500\n/p -H x\n"},
      // A negative latency (clocks apart) is 0; a huge one stays in 15 bytes.
      {job("service", "h", "s", "c"), -3, "h\ns\n0.000\nc\n"},
      {job("service", "h", "s", "c"), 1e12, "h\ns\n99999999.000\nc\n"},
      // Labels only: cut to the executor's buffers, never split into lines.
      {job("host", long_host, "", "c"), 0, long_host.substr(0, 254) + "\n\n0.000\nc\n"},
      {job("service", "a\nb", "x\ry", "c"), 0, "a b\nx y\n0.000\nc\n"},
      // A service check always has a service line the executor reads as one.
      {job("service", "h", "", "c"), 0, "h\n \n0.000\nc\n"},
      {job("service", "h", std::string(600, 's'), "c"), 0,
       "h\n" + std::string(510, 's') + "\n0.000\nc\n"},
  };
  for (const auto& entry : cases) {
    std::string lines, why;
    ASSERT_TRUE(format_executor_request(entry.job, entry.latency, &lines, &why)) << why;
    EXPECT_EQ(lines, entry.lines);
  }
}

TEST(ExecutorRequestTest, CommandLinesTheExecutorCannotTake) {
  const std::string longest(kExecutorCommandLimit, 'c');
  std::string lines, why;
  EXPECT_TRUE(format_executor_request(job("host", "h", "", longest), 0, &lines, &why));
  for (const std::string& command :
       {longest + "c", std::string("/bin/echo a\nb"), std::string("/bin/echo a\0b", 13)}) {
    EXPECT_FALSE(format_executor_request(job("host", "h", "", command), 0, &lines, &why));
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
