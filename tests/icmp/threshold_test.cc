// SPDX-License-Identifier: Apache-2.0
#include "icmp/threshold.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TimeCase {
  const char* text;
  uint32_t expected;
};

TEST(ParseTimeValue, Table) {
  const TimeCase cases[] = {
      {"1s", 1000000},     {"300ms", 300000},  {"2500us", 2500},  {"2500u", 2500},
      {"5m", 5000},        {"200", 200000},    {"200.0", 200000}, {"1.5", 1500},
      {"1.25", 1250},      {"0.5s", 500000},   {"1.5s", 1500000}, {"1.5us", 1},
      {"1.", 1000},        {"0x10", 16000},    {"010", 10000},    {"08", 8000},
      {"090", 90000},      {"0X1s", 1000000},  {"007.5", 7500},
      {"5xs", 5000},       {"s", 0},           {"", 0},           {"ms", 0},
      {".", 0},            {"0.000001s", 1},   {"1.2345678s", 1234567},
      {"1.0005", 1000},    {"2S", 2000},
      // Too large saturates instead of wrapping modulo 2^32.
      {"4294968ms", UINT32_MAX}, {"4295s", UINT32_MAX}, {"4294967295us", UINT32_MAX},
      {"4294967294us", 4294967294u}, {"99999999999999999999999s", UINT32_MAX},
  };
  for (const TimeCase& c : cases) {
    EXPECT_EQ(parse_time_value(c.text), c.expected) << "text \"" << c.text << "\"";
  }
  EXPECT_EQ(parse_time_value(nullptr), 0u);
}

TEST(ParseTimeValue, LeavesTheTextAlone) {
  char text[] = "0.5s";
  parse_time_value(text);
  EXPECT_STREQ(text, "0.5s");
}

struct ThresholdCase {
  const char* argument;
  uint32_t rta;
  int pl;  // -1: the earlier value is kept
  int result;
  const char* text_after;
};

TEST(ParseThreshold, Table) {
  constexpr uint8_t kEarlierPl = 77;
  const ThresholdCase cases[] = {
      {"200.0,40%", 200000, 40, 0, "200.0"},
      {"500,80%", 500000, 80, 0, "500"},
      {"100,20%", 100000, 20, 0, "100"},
      {"1s,50%", 1000000, 50, 0, "1s"},
      {"0.5s,30%", 500000, 30, 0, "0.5s"},
      {"200", 200000, -1, 0, "200"},
      {"40%", 40000, -1, 0, "40"},
      {"100,", 100000, -1, 0, "100,"},
      {"5,80%", 5000, 80, 0, "5"},  // the comma is found wherever it is
      {"5,10%", 5000, 10, 0, "5"},
      {",10%", 0, 10, -1, ""},
      {"090,40%", 90000, 40, 0, "090"},  // decimal, not octal
      {"4295s,10%", 255000000, 10, 0, "4295s"},  // saturates at the cap
      {"5", 5000, -1, 0, "5"},
      {"1000s,20%", 255000000, 20, 0, "1000s"},
      {"300,150%", 300000, 100, 0, "300"},
      {"300,300%", 300000, 44, 0, "300"},  // 8 bits before the limit
      {"300,256%", 300000, 0, 0, "300"},
      {"0ms,150%", 0, 150, -1, "0ms"},  // no limit after a failed time part
      {"100,20.5%", 100000, 20, 0, "100"},
      {"50%%", 50000, -1, 0, "50"},  // the leftmost replaced percent ends it
  };
  for (const ThresholdCase& c : cases) {
    std::string argument = c.argument;
    Threshold threshold{kEarlierPl, 123};
    EXPECT_EQ(parse_threshold(argument.data(), &threshold), c.result) << c.argument;
    EXPECT_EQ(threshold.rta, c.rta) << c.argument;
    EXPECT_EQ(threshold.pl, c.pl < 0 ? kEarlierPl : c.pl) << c.argument;
    EXPECT_STREQ(argument.c_str(), c.text_after) << c.argument;
  }
}

TEST(ParseThreshold, MissingOrEmptyWritesNothing) {
  Threshold threshold{40, 200000};
  char empty[] = "";
  EXPECT_EQ(parse_threshold(empty, &threshold), -1);
  EXPECT_EQ(parse_threshold(nullptr, &threshold), -1);
  char text[] = "100,20%";
  EXPECT_EQ(parse_threshold(text, nullptr), -1);
  EXPECT_STREQ(text, "100,20%");
  EXPECT_EQ(threshold.pl, 40);
  EXPECT_EQ(threshold.rta, 200000u);
}

}  // namespace
