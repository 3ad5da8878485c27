// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// The shared key of jobs and results: the first 32 bytes of the configured
// key, padded with NUL bytes. The bytes are wiped when the key goes away and
// are never copied elsewhere by this type.
class JobKey {
 public:
  static constexpr size_t kSize = 32;

  explicit JobKey(std::string_view configured);
  ~JobKey();
  JobKey(const JobKey&) = delete;
  JobKey& operator=(const JobKey&) = delete;

  const unsigned char* bytes() const { return bytes_; }

 private:
  unsigned char bytes_[kSize];
};

// The key in a key file's content, read as the core-side module reads it:
// the first line with its trailing white space (blanks, tabs, CR) stripped,
// so both ends encrypt with the same bytes.
struct KeyText {
  std::string_view key;  // into the content; empty when refused
  std::string problem;   // why the key is refused (never holds key bytes)
  bool cut = false;      // longer than JobKey::kSize: only its first bytes count
};

// Refuses an empty key and a key holding a NUL byte (the module reads its
// key as a C string: it would stop at the NUL, or use a key of all zeros).
KeyText read_key_text(std::string_view content);

// Reads the key of the file at `path` with read_key_text. Refuses a file that
// is not a regular file, one that others may read or write or the group may
// write, and a key read_key_text refuses. Returns null with *error set on
// failure; sets *warning (when given) for a key that is cut. Neither text
// ever holds key bytes.
std::unique_ptr<JobKey> load_job_key(const std::string& path, std::string* error,
                                     std::string* warning = nullptr);

// AES-256-ECB over `text` padded with NUL bytes to whole 16-byte blocks
// (always at least one NUL).
std::string encrypt_job_text(const JobKey& key, std::string_view text);

// The reverse: decrypts `cipher` (a non-empty whole number of 16-byte blocks)
// and cuts the text at its first NUL. False with *error set when the length
// is wrong or the cipher library fails. A wrong key is not detected here: it
// gives a text of noise, which the reader of the text then refuses.
bool decrypt_job_text(const JobKey& key, std::string_view cipher, std::string* text,
                      std::string* error);
