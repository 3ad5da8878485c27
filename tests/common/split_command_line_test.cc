// SPDX-License-Identifier: Apache-2.0
#include "common/split_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> words_of(char** vector) {
  std::vector<std::string> words;
  for (int i = 0; vector[i] != nullptr; ++i) words.push_back(vector[i]);
  return words;
}

TEST(SplitCommandLineTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n\v\f\r", {}},
      {"/bin/check", {"/bin/check"}},
      {"/bin/check -w 1\n", {"/bin/check", "-w", "1"}},
      {"  lead\t\ttabs  trail  ", {"lead", "tabs", "trail"}},
      {"a\rb\vc\fd", {"a", "b", "c", "d"}},
      {"'quoted word' \"x\"", {"'quoted", "word'", "\"x\""}},
      {"back\\ slash", {"back\\", "slash"}},
      {"\xc3\xa9t\xc3\xa9 \x80\xff", {"\xc3\xa9t\xc3\xa9", "\x80\xff"}},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(words_of(split_command_line(text.data())), c.words) << "text: " << c.text;
  }
}

TEST(SplitCommandLineTest, CutsInPlaceAndPointsIntoTheText) {
  char text[] = "ab  cd\n";
  char** words = split_command_line(text);
  EXPECT_EQ(words[0], text);
  EXPECT_EQ(words[1], text + 4);
  EXPECT_EQ(words[2], nullptr);
  // The white space that ended a word became a NUL; the rest is unchanged.
  EXPECT_EQ(std::string(text, sizeof text - 1), std::string("ab\0 cd\0", 7));
}

// The densest text that fits a request's command line buffer, one-byte
// words with single blanks, loses no word; only a longer text would.
TEST(SplitCommandLineTest, EveryWordOfTheLongestTextAndANullSlot) {
  struct Case {
    int length;  // bytes of "a a a ..."
    int kept;
  };
  const std::vector<Case> cases = {
      {MAX_SPLIT_TEXT_LENGTH - 2, MAX_COMMAND_WORDS - 1},
      {MAX_SPLIT_TEXT_LENGTH, MAX_COMMAND_WORDS},
      {MAX_SPLIT_TEXT_LENGTH + 1, MAX_COMMAND_WORDS},  // a trailing blank
      {MAX_SPLIT_TEXT_LENGTH + 2, MAX_COMMAND_WORDS},  // one word too many
      {2000, MAX_COMMAND_WORDS},
  };
  for (const auto& c : cases) {
    std::string text;
    for (int i = 0; i < c.length; ++i) text += i % 2 == 0 ? static_cast<char>('a' + i / 2 % 26) : ' ';
    char** words = split_command_line(text.data());
    for (int i = 0; i < c.kept; ++i) {
      ASSERT_EQ(std::string(words[i]), std::string(1, static_cast<char>('a' + i % 26))) << i;
    }
    EXPECT_EQ(words[c.kept], nullptr) << c.length << " bytes";
    EXPECT_EQ(words[MAX_COMMAND_WORDS], nullptr);
  }
}

TEST(SplitCommandLineTest, EveryCallStartsAtSlotZero) {
  std::string first = "a b c d";
  split_command_line(first.data());
  std::string second = "x";
  char** words = split_command_line(second.data());
  EXPECT_EQ(std::string(words[0]), "x");
  EXPECT_EQ(words[1], nullptr);
}

}  // namespace
