// SPDX-License-Identifier: Apache-2.0
#include "worker/base64.h"

#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kSkip = -2;
constexpr int kPad = -3;
constexpr int kInvalid = -1;

int sextet_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return kPad;
  if (c == '\n' || c == '\r' || c == ' ' || c == '\t') return kSkip;
  return kInvalid;
}

// Appends the bytes of one complete group of four characters, `pads` of them
// '=' at its end.
void append_group(const int (&group)[4], int pads, std::string* bytes) {
  const uint32_t bits = (static_cast<uint32_t>(group[0]) << 18) |
                        (static_cast<uint32_t>(group[1]) << 12) |
                        (static_cast<uint32_t>(group[2]) << 6) | static_cast<uint32_t>(group[3]);
  bytes->push_back(static_cast<char>(bits >> 16));
  if (pads < 2) bytes->push_back(static_cast<char>((bits >> 8) & 0xff));
  if (pads < 1) bytes->push_back(static_cast<char>(bits & 0xff));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t bits = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                          (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                          static_cast<unsigned char>(bytes[i + 2]);
    text.push_back(kAlphabet[bits >> 18]);
    text.push_back(kAlphabet[(bits >> 12) & 63]);
    text.push_back(kAlphabet[(bits >> 6) & 63]);
    text.push_back(kAlphabet[bits & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return text;
  uint32_t bits = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) bits |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  text.push_back(kAlphabet[bits >> 18]);
  text.push_back(kAlphabet[(bits >> 12) & 63]);
  text.push_back(rest == 2 ? kAlphabet[(bits >> 6) & 63] : '=');
  text.push_back('=');
  return text;
}

bool base64_decode(std::string_view text, std::string* bytes) {
  bytes->clear();
  bytes->reserve(text.size() / 4 * 3);
  int group[4] = {0, 0, 0, 0};
  int filled = 0;
  int pads = 0;
  bool ended = false;  // a group with padding was the last one
  for (const char c : text) {
    const int value = sextet_of(static_cast<unsigned char>(c));
    if (value == kSkip) continue;
    if (value == kInvalid || ended) return false;
    if (value == kPad) {
      // Padding only in the last two places of a group, and only at its end.
      if (filled < 2) return false;
      ++pads;
      group[filled++] = 0;
    } else {
      if (pads > 0) return false;
      group[filled++] = value;
    }
    if (filled < 4) continue;
    append_group(group, pads, bytes);
    ended = pads > 0;
    filled = 0;
  }
  return filled == 0;
}
