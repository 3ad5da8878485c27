// SPDX-License-Identifier: Apache-2.0
#include "runner/executor_arguments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Whole decimal seconds from 0 to 2147483647, digits only; nothing else.
TEST(ExecutorArgumentsTest, TimeOutIsAWholeDecimalNumberInRange) {
  const std::vector<std::pair<std::string, std::optional<int32_t>>> cases = {
      {"0", 0},           {"30", 30},          {"010", 10},           {"2147483647", 2147483647},
      {"000000000000000000007", 7},            {"", std::nullopt},    {"abc", std::nullopt},
      {"-5", std::nullopt}, {"+7", std::nullopt}, {"1.5", std::nullopt}, {"12abc", std::nullopt},
      {" 15", std::nullopt}, {"15 ", std::nullopt}, {"15\n", std::nullopt}, {"0x10", std::nullopt},
      {"2147483648", std::nullopt},            {"4294967297", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    int32_t seconds = -1;
    EXPECT_EQ(parse_timeout(text.c_str(), &seconds), expected.has_value()) << '"' << text << '"';
    EXPECT_EQ(seconds, expected.value_or(-1)) << '"' << text << '"';
  }
}

TEST(ExecutorArgumentsTest, WhatTheCommandLineAsksFor) {
  char name[] = "fastprobe", dir[] = "/var/results", host[] = "10", service[] = "60",
       bad[] = "60x", help[] = "--help", version[] = "--version";
  char* good[] = {name, dir, host, service, nullptr};
  ExecutorSettings settings{};
  ASSERT_EQ(parse_executor_arguments(4, good, &settings), ExecutorStart::serve);
  EXPECT_EQ(settings.check_result_path, dir);
  EXPECT_EQ(settings.host_check_timeout, 10);
  EXPECT_EQ(settings.service_check_timeout, 60);
  EXPECT_EQ(settings.real_uid, getuid());
  EXPECT_EQ(settings.real_gid, getgid());
  for (const int argc : {0, 1, 2, 3, 5}) {
    EXPECT_EQ(parse_executor_arguments(argc, good, &settings), ExecutorStart::wrong_count) << argc;
  }
  char* bad_service[] = {name, dir, host, bad, nullptr};
  EXPECT_EQ(parse_executor_arguments(4, bad_service, &settings), ExecutorStart::bad_timeout);
  char* asks_help[] = {name, help, nullptr};
  EXPECT_EQ(parse_executor_arguments(2, asks_help, &settings), ExecutorStart::show_help);
  char* asks_version[] = {name, version, nullptr};
  EXPECT_EQ(parse_executor_arguments(2, asks_version, &settings), ExecutorStart::show_version);
  // Only alone: with other words they are a result directory like any other.
  char* help_as_directory[] = {name, help, host, service, nullptr};
  EXPECT_EQ(parse_executor_arguments(4, help_as_directory, &settings), ExecutorStart::serve);
}

}  // namespace
