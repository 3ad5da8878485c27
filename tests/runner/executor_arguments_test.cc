#include "runner/executor_arguments.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ExecutorArgumentsTest, TimeOutIsReadLikeStrtolBase10) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"0", 0},       {"30", 30},     {"  15", 15},  {"+7", 7},      {"-3", -3},
      {"12abc", 12},  {"abc", 0},     {"", 0},       {"0x10", 0},    {"010", 10},
      {"\t\n 9", 9},  {"- 5", 0},     {"1.5", 1},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_timeout(text.c_str()), value) << text;
}

TEST(ExecutorArgumentsTest, ExactlyThreeArguments) {
  char name[] = "fastprobe", dir[] = "/var/results", host[] = "10", service[] = "60x";
  char* good[] = {name, dir, host, service, nullptr};
  ExecutorSettings settings{};
  ASSERT_TRUE(parse_executor_arguments(4, good, &settings));
  EXPECT_EQ(settings.check_result_path, dir);
  EXPECT_EQ(settings.host_check_timeout, 10);
  EXPECT_EQ(settings.service_check_timeout, 60);
  EXPECT_EQ(settings.real_uid, getuid());
  EXPECT_EQ(settings.real_gid, getgid());
  for (const int argc : {0, 1, 2, 3, 5}) EXPECT_FALSE(parse_executor_arguments(argc, good, &settings));
}

}  // namespace
