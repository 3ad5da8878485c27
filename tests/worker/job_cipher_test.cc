// SPDX-License-Identifier: Apache-2.0
#include "worker/job_cipher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "worker/base64.h"

namespace {

struct KnownAnswer {
  std::string key;
  std::string text;
  std::string cipher_base64;
};

// Computed with `openssl enc -aes-256-ecb -nopad -K <key as hex, NUL padded
// to 32 bytes>` over the text padded with NUL bytes to whole blocks plus at
// least one NUL.
const KnownAnswer kKnownAnswers[] = {
    // 26 bytes: padded to two blocks.
    {"should_be_changed", "type=host\nhost_name=web01\n",
     "xO2XaXY7K7rwhxRTmUNV1XvLWHJSgfWng7mMLFqWO78="},
    // Exactly one block: a whole block of NUL bytes follows.
    {"should_be_changed", "0123456789abcdef", "iHv1GSGSbs3GWP8KfQ9rAjpMjls6yt3Vmm25Jd63OHA="},
    // A key longer than 32 bytes: only its first 32 count.
    {"abcdefghijklmnopqrstuvwxyz0123456789", "x", "iMj6RzdThoRVYtc/POD90Q=="},
    {"abcdefghijklmnopqrstuvwxyz012345", "x", "iMj6RzdThoRVYtc/POD90Q=="},
};

TEST(JobCipher, MatchesKnownAnswersBothWays) {
  for (const KnownAnswer& answer : kKnownAnswers) {
    const JobKey key(answer.key);
    EXPECT_EQ(base64_encode(encrypt_job_text(key, answer.text)), answer.cipher_base64)
        << answer.text;
    std::string cipher;
    ASSERT_TRUE(base64_decode(answer.cipher_base64, &cipher));
    std::string text;
    std::string error;
    ASSERT_TRUE(decrypt_job_text(key, cipher, &text, &error)) << error;
    EXPECT_EQ(text, answer.text);
  }
}

TEST(JobCipher, PadsToWholeBlocksWithAtLeastOneNul) {
  const JobKey key("k");
  for (size_t length = 0; length <= 48; ++length) {
    const std::string text(length, 'a');
    const std::string cipher = encrypt_job_text(key, text);
    EXPECT_EQ(cipher.size(), (length / 16 + 1) * 16) << length;
    std::string back;
    std::string error;
    ASSERT_TRUE(decrypt_job_text(key, cipher, &back, &error)) << error;
    EXPECT_EQ(back, text);
  }
}

TEST(JobCipher, RefusesCipherTextThatIsNotWholeBlocks) {
  const JobKey key("k");
  for (const size_t length : {0, 1, 15, 17, 31}) {
    std::string text;
    std::string error;
    EXPECT_FALSE(decrypt_job_text(key, std::string(length, 'x'), &text, &error)) << length;
    EXPECT_NE(error.find("16-byte blocks"), std::string::npos) << error;
  }
}

TEST(JobCipher, AnotherKeyGivesAnotherText) {
  const std::string cipher = encrypt_job_text(JobKey("right key"), "type=service\n");
  std::string text;
  std::string error;
  ASSERT_TRUE(decrypt_job_text(JobKey("wrong key"), cipher, &text, &error));
  EXPECT_NE(text, "type=service\n");
}

TEST(KeyText, ReadsTheKeyAsTheModuleDoes) {
  using namespace std::string_literals;
  struct Case {
    std::string content;
    std::string key;      // empty: refused
    std::string problem;  // part of the refusal
    bool cut;
  };
  const Case cases[] = {
      {"secret\n", "secret", "", false},
      {"secret", "secret", "", false},
      {"secret\r\n", "secret", "", false},
      {"secret \t \r\n", "secret", "", false},
      {"secret  ", "secret", "", false},
      {"secret\v\f\nsecond line\n", "secret", "", false},
      {"two words \r\n", "two words", "", false},
      {" leading blank\n", " leading blank", "", false},
      {"abcdefghijklmnopqrstuvwxyz012345\n", "abcdefghijklmnopqrstuvwxyz012345", "", false},
      {"abcdefghijklmnopqrstuvwxyz0123456\n", "abcdefghijklmnopqrstuvwxyz0123456", "", true},
      {"\n", "", "empty or blank", false},
      {"", "", "empty or blank", false},
      {" \t\r\n", "", "empty or blank", false},
      {"\r\nsecret\n", "", "empty or blank", false},
      {std::string(32, '\0') + "\n", "", "NUL byte", false},
      {"abc\0def\n"s, "", "NUL byte", false},
      {"\0secret"s, "", "NUL byte", false},
  };
  for (const Case& c : cases) {
    const KeyText text = read_key_text(c.content);
    EXPECT_EQ(text.key, c.key) << testing::PrintToString(c.content);
    EXPECT_EQ(text.cut, c.cut) << testing::PrintToString(c.content);
    if (c.problem.empty()) {
      EXPECT_EQ(text.problem, "") << testing::PrintToString(c.content);
    } else {
      EXPECT_NE(text.problem.find(c.problem), std::string::npos)
          << testing::PrintToString(c.content) << ": " << text.problem;
    }
  }
}

class KeyFileTest : public ::testing::Test {
 protected:
  std::string write_key_file(const std::string& content, mode_t mode) {
    const std::string path = dir_.file("secret.key");
    unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
    return path;
  }

  TempDir dir_;
};

TEST_F(KeyFileTest, TakesTheFirstLineWithoutTrailingWhiteSpace) {
  struct Case {
    std::string content;
    std::string key;
    bool warned;  // the key is cut
  };
  const Case cases[] = {
      {"should_be_changed\n", "should_be_changed", false},
      {"should_be_changed", "should_be_changed", false},
      {"should_be_changed\nsecond line\n", "should_be_changed", false},
      {"should_be_changed \r\n", "should_be_changed", false},
      {"abcdefghijklmnopqrstuvwxyz012345\n", "abcdefghijklmnopqrstuvwxyz012345", false},
      {"abcdefghijklmnopqrstuvwxyz0123456789\n", "abcdefghijklmnopqrstuvwxyz012345", true},
  };
  for (const Case& c : cases) {
    for (const mode_t mode : {0400, 0600, 0640}) {
      std::string error;
      std::string warning;
      const auto key = load_job_key(write_key_file(c.content, mode), &error, &warning);
      ASSERT_NE(key, nullptr) << c.content << ": " << error;
      EXPECT_EQ(!warning.empty(), c.warned) << warning;
      EXPECT_EQ(warning.find("abcdef"), std::string::npos) << warning;
      const std::string cipher = encrypt_job_text(*key, "text");
      EXPECT_EQ(cipher, encrypt_job_text(JobKey(c.key), "text")) << c.content;
    }
  }
}

TEST_F(KeyFileTest, RefusesOpenFilesEmptyKeysAndNonFilesWithoutShowingTheKey) {
  struct Case {
    std::string content;
    mode_t mode;
    std::string reason;
  };
  const Case cases[] = {
      {"s3cr3t-value\n", 0644, "accessible by others"},
      {"s3cr3t-value\n", 0604, "accessible by others"},
      {"s3cr3t-value\n", 0602, "accessible by others"},
      {"s3cr3t-value\n", 0660, "writable by the group"},
      {"\n", 0600, "first line is empty"},
      {"", 0600, "first line is empty"},
      {" \r\n", 0600, "first line is empty"},
      {std::string(32, '\0') + "\n", 0600, "NUL byte"},
      {std::string("s3cr3t\0value\n", 14), 0600, "NUL byte"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(load_job_key(write_key_file(c.content, c.mode), &error), nullptr)
        << c.content << " " << std::oct << c.mode;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
  }
  std::string error;
  EXPECT_EQ(load_job_key(dir_.path(), &error), nullptr);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  EXPECT_EQ(load_job_key(dir_.file("missing"), &error), nullptr);
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
