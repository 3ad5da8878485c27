// SPDX-License-Identifier: Apache-2.0
#include "worker/executor_request.h"

#include <gtest/gtest.h>

#include <set>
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
    std::string ticket;
    std::string lines;
  };
  const std::string long_host(300, 'h');
  const Case cases[] = {
      {job("host", "web01", "", "/bin/true"), "00ff", "web01\n\n00ff\n/bin/true\n"},
      {job("service", "web01", "HTTP", "/p -H x"), "ab", "web01\nHTTP\nab\n/p -H x\n"},
      // The ticket fits the executor's latency line.
      {job("service", "h", "s", "c"), std::string(20, 't'), "h\ns\n" + std::string(14, 't') + "\nc\n"},
      // Labels only: cut to the executor's buffers, never split into lines.
      {job("host", long_host, "", "c"), "t", long_host.substr(0, 254) + "\n\nt\nc\n"},
      {job("service", "a\nb", "x\ry", "c"), "t", "a b\nx y\nt\nc\n"},
      // A service check always has a service line the executor reads as one.
      {job("service", "h", "", "c"), "t", "h\n \nt\nc\n"},
      {job("service", "h", std::string(600, 's'), "c"), "t",
       "h\n" + std::string(510, 's') + "\nt\nc\n"},
  };
  for (const auto& entry : cases) {
    std::string lines, why;
    ASSERT_TRUE(format_executor_request(entry.job, entry.ticket, &lines, &why)) << why;
    EXPECT_EQ(lines, entry.lines);
  }
}

TEST(ExecutorRequestTest, CommandLinesTheExecutorCannotTake) {
  const std::string longest(kMaxCommandLineLength, 'c');
  std::string lines, why;
  EXPECT_TRUE(format_executor_request(job("host", "h", "", longest), "t", &lines, &why));
  for (const std::string& command :
       {longest + "c", std::string("/bin/echo a\nb"), std::string("/bin/echo a\0b", 13)}) {
    EXPECT_FALSE(format_executor_request(job("host", "h", "", command), "t", &lines, &why));
    EXPECT_FALSE(why.empty());
  }
}

TEST(ExecutorRequestTest, TicketsDifferAndFillTheLine) {
  std::set<std::string> tickets;
  for (int index = 0; index < 100; ++index) {
    const std::string ticket = new_request_ticket();
    EXPECT_EQ(ticket.size(), kTicketLimit);
    EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos) << ticket;
    tickets.insert(ticket);
  }
  EXPECT_EQ(tickets.size(), 100u);
}

// Only the result written for this very request answers it.
TEST(ExecutorRequestTest, AResultAnswersOnlyItsOwnRequest) {
  ResultFileRecord service;
  service.host_name = "web01";
  service.has_service = true;
  service.service_description = "HTTP";
  service.latency_text = "t1";
  ResultFileRecord host;
  host.host_name = "web01";
  host.latency_text = "t1";
  struct Case {
    std::string lines;
    const ResultFileRecord* record;
    bool answers;
  };
  const Case cases[] = {
      {"web01\nHTTP\nt1\nc\n", &service, true},
      {"web01\n\nt1\nc\n", &host, true},
      {"web01\nHTTP\nt2\nc\n", &service, false},   // an earlier or forged ticket
      {"web02\nHTTP\nt1\nc\n", &service, false},   // another host
      {"web01\nSSH\nt1\nc\n", &service, false},    // another service
      {"web01\n\nt1\nc\n", &service, false},       // a service result for a host check
      {"web01\nHTTP\nt1\nc\n", &host, false},      // and the other way round
      {"", &service, false},
  };
  for (const auto& entry : cases) {
    std::string why;
    EXPECT_EQ(answers_request(entry.lines, *entry.record, &why), entry.answers) << entry.lines;
    EXPECT_EQ(why.empty(), entry.answers) << why;
  }
}

}  // namespace
