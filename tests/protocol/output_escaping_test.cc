// SPDX-License-Identifier: Apache-2.0
#include "protocol/output_escaping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace
