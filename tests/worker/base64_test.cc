// SPDX-License-Identifier: Apache-2.0
#include "worker/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Vector {
  std::string bytes;
  std::string text;
};

// RFC 4648, section 10.
const Vector kRfcVectors[] = {
    {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  for (const Vector& vector : kRfcVectors) {
    EXPECT_EQ(base64_encode(vector.bytes), vector.text) << vector.bytes;
    std::string bytes = "stale";
    ASSERT_TRUE(base64_decode(vector.text, &bytes)) << vector.text;
    EXPECT_EQ(bytes, vector.bytes);
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryRemainder) {
  std::string all;
  for (int value = 0; value < 256; ++value) all.push_back(static_cast<char>(value));
  for (size_t length = 0; length <= all.size(); length += 1 + length / 8) {
    const std::string bytes = all.substr(all.size() - length);
    std::string decoded;
    ASSERT_TRUE(base64_decode(base64_encode(bytes), &decoded)) << length;
    EXPECT_EQ(decoded, bytes) << length;
  }
}

TEST(Base64, SkipsLineBreaksAndBlanksAnywhere) {
  const std::string cases[] = {"Zm9v\nYmFy\n", "Zm9v\r\nYmFy", " Zm 9v\tYm Fy ", "Zm9vYmFy\n\n"};
  for (const std::string& text : cases) {
    std::string bytes;
    ASSERT_TRUE(base64_decode(text, &bytes)) << text;
    EXPECT_EQ(bytes, "foobar");
  }
}

TEST(Base64, RefusesMalformedText) {
  const std::string cases[] = {
      "Zm9",        // not a whole group
      "Zm9vY",      // one character of a group
      "Zm9v!mFy",   // outside the alphabet
      "Zm9v-mFy",   // the URL-safe alphabet is not this one
      "Z===",       // padding too early in the group
      "====",       // padding only
      "Zg==Zm9v",   // data after the padding
      "Zm=v",       // data after padding inside a group
      std::string("Zm9v\0YmFy", 9),  // NUL
      "Zm9v\x80YmFy",                // high byte
  };
  for (const std::string& text : cases) {
    std::string bytes;
    EXPECT_FALSE(base64_decode(text, &bytes)) << text;
  }
}

}  // namespace
