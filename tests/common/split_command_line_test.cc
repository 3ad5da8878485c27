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

TEST(SplitCommandLineTest, KeepsAtMost127WordsAndANullSlot) {
  for (const int count : {126, 127, 128, 200}) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "w" + std::to_string(i) + " ";
    char** words = split_command_line(text.data());
    const int kept = count < MAX_COMMAND_WORDS ? count : MAX_COMMAND_WORDS;
    for (int i = 0; i < kept; ++i) ASSERT_EQ(std::string(words[i]), "w" + std::to_string(i));
    EXPECT_EQ(words[kept], nullptr) << count << " words";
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
