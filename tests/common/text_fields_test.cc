// SPDX-License-Identifier: Apache-2.0
#include "common/text_fields.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(TextFields, Trim) {
  struct Case {
    std::string text;
    std::string both;      // trim with the default blanks
    std::string end_only;  // trim_end with the same blanks
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\r", "", ""},
      {"key", "key", "key"},
      {"  key = value \r", "key = value", "  key = value"},
      {"\tk\t", "k", "\tk"},
      {"\nk\n", "\nk\n", "\nk\n"},  // a line feed is no blank here
      {"a b", "a b", "a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.text), c.both) << c.text;
    EXPECT_EQ(trim_end(c.text, " \t\r"), c.end_only) << c.text;
  }
  // Other blanks on request, a key file's trailing ones for one.
  EXPECT_EQ(trim_end("key\v\f \t\r", " \t\r\v\f"), "key");
  EXPECT_EQ(trim(" \v key", " "), "\v key");
}

TEST(TextFields, SplitReadsAsGetlineDoes) {
  struct Case {
    std::string text;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"", {}},
      {",", {""}},
      {"a", {"a"}},
      {"a,", {"a"}},
      {",a", {"", "a"}},
      {"a,,b", {"a", "", "b"}},
      {"a,b,", {"a", "b"}},
      {"a,b,,", {"a", "b", ""}},
      {"a\nb", {"a\nb"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_text(c.text, ','), c.pieces) << c.text;
}

TEST(TextFields, Numbers) {
  struct Case {
    std::string text;
    bool whole;    // parse_whole_number
    bool integer;  // parse_integer from INT_MIN to INT_MAX
    int value;     // of each that reads it
  };
  const Case cases[] = {
      {"0", true, true, 0},
      {"42", true, true, 42},
      {"007", true, true, 7},
      {"2147483647", true, true, INT_MAX},
      {"2147483648", false, false, 0},
      {"99999999999", false, false, 0},
      {"-1", false, true, -1},
      {"-2147483648", false, true, INT_MIN},
      {"-2147483649", false, false, 0},
      {"+5", false, true, 5},
      {" 5", false, true, 5},
      {"5 ", false, false, 0},
      {"", false, false, 0},
      {"-", false, false, 0},
      {"0x10", false, false, 0},
      {"1e3", false, false, 0},
      {"5\0"s "1", false, false, 0},
  };
  for (const Case& c : cases) {
    int whole = -7;
    EXPECT_EQ(parse_whole_number(c.text, &whole), c.whole) << c.text;
    if (c.whole) {
      EXPECT_EQ(whole, c.value) << c.text;
    }
    int integer = -7;
    EXPECT_EQ(parse_integer(c.text, INT_MIN, INT_MAX, &integer), c.integer) << c.text;
    if (c.integer) {
      EXPECT_EQ(integer, c.value) << c.text;
    }
  }
  int value = 0;
  EXPECT_TRUE(parse_integer("1024", 1, 1024, &value));
  EXPECT_FALSE(parse_integer("1025", 1, 1024, &value));
  EXPECT_FALSE(parse_integer("0", 1, 1024, &value));
}

TEST(TextFields, RealNumbers) {
  struct Case {
    std::string text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"1700000000.5", true, 1700000000.5},
      {"-0.25", true, -0.25},
      {".5", true, 0.5},
      {"1e3", true, 1000},
      {"", false, 0},
      {"1.5s", false, 0},
      {"1.5 ", false, 0},
      {"inf", false, 0},
      {"nan", false, 0},
      {"1e999", false, 0},
      {"2\0"s "5", false, 0},
  };
  for (const Case& c : cases) {
    double value = -7;
    EXPECT_EQ(parse_real_number(c.text, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
