// SPDX-License-Identifier: Apache-2.0
#include "worker/job_cipher.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text_fields.h"
#include "common/unique_fd.h"

namespace {

constexpr size_t kBlockSize = 16;
// A key file is one short line; anything longer than this is not read.
constexpr size_t kKeyFileReadLimit = 4096;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Runs AES-256-ECB without padding over whole blocks, one way or the other.
bool run_cipher(const JobKey& key, bool encrypt, std::string_view in, std::string* out) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  if (EVP_CipherInit_ex(context.get(), EVP_aes_256_ecb(), nullptr, key.bytes(), nullptr,
                        encrypt ? 1 : 0) != 1) {
    return false;
  }
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  out->resize(in.size() + kBlockSize);
  int written = 0;
  int final_written = 0;
  auto* out_bytes = reinterpret_cast<unsigned char*>(out->data());
  if (EVP_CipherUpdate(context.get(), out_bytes, &written,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(), out_bytes + written, &final_written) != 1) {
    return false;
  }
  out->resize(static_cast<size_t>(written + final_written));
  return true;
}

// Reads at most kKeyFileReadLimit bytes; the buffer is wiped by the caller.
bool read_key_file(int fd, char* buffer, size_t* length) {
  *length = 0;
  while (*length < kKeyFileReadLimit) {
    const ssize_t count = read(fd, buffer + *length, kKeyFileReadLimit - *length);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) break;
    *length += static_cast<size_t>(count);
  }
  return true;
}

std::string describe(const std::string& path, const char* problem) {
  return "key file " + path + ": " + problem;
}

}  // namespace

JobKey::JobKey(std::string_view configured) {
  std::memset(bytes_, 0, kSize);
  std::memcpy(bytes_, configured.data(), configured.size() < kSize ? configured.size() : kSize);
}

JobKey::~JobKey() { OPENSSL_cleanse(bytes_, kSize); }

KeyText read_key_text(std::string_view content) {
  KeyText text;
  const std::string_view key = trim_end(content.substr(0, content.find('\n')), " \t\r\v\f");
  if (key.empty()) {
    text.problem = "the first line is empty or blank";
  } else if (key.find('\0') != std::string_view::npos) {
    text.problem = "the key holds a NUL byte (the core-side module reads the key only up to it)";
  } else {
    text.key = key;
    text.cut = key.size() > JobKey::kSize;
  }
  return text;
}

std::unique_ptr<JobKey> load_job_key(const std::string& path, std::string* error,
                                     std::string* warning) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) {
    *error = describe(path, std::strerror(errno));
    return nullptr;
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0) {
    *error = describe(path, std::strerror(errno));
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    *error = describe(path, "not a regular file");
    return nullptr;
  }
  // Whoever can read the key can read every check; whoever can change it can
  // stop them all. The group may read it (a deployment shares it with the
  // service's group), nobody else.
  if ((status.st_mode & (S_IRWXO | S_IWGRP)) != 0) {
    *error = describe(path, "accessible by others or writable by the group (chmod 0600 or 0640)");
    return nullptr;
  }
  char buffer[kKeyFileReadLimit];
  size_t length = 0;
  const bool read_ok = read_key_file(file.get(), buffer, &length);
  const int read_errno = errno;
  const KeyText text = read_key_text(std::string_view(buffer, length));
  std::unique_ptr<JobKey> key;
  if (!read_ok) {
    *error = describe(path, std::strerror(read_errno));
  } else if (!text.problem.empty()) {
    *error = describe(path, text.problem.c_str());
  } else {
    key = std::make_unique<JobKey>(text.key);
    if (text.cut && warning != nullptr) {
      *warning = describe(path, ("the key is " + std::to_string(text.key.size()) +
                                 " bytes long; only its first " + std::to_string(JobKey::kSize) +
                                 " count")
                                    .c_str());
    }
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return key;
}

std::string encrypt_job_text(const JobKey& key, std::string_view text) {
  // At least one NUL: the reader cuts at the first one.
  std::string padded(text);
  padded.resize((text.size() / kBlockSize + 1) * kBlockSize, '\0');
  std::string cipher;
  if (!run_cipher(key, true, padded, &cipher)) cipher.clear();
  return cipher;
}

bool decrypt_job_text(const JobKey& key, std::string_view cipher, std::string* text,
                      std::string* error) {
  if (cipher.empty() || cipher.size() % kBlockSize != 0) {
    *error = "encrypted text of " + std::to_string(cipher.size()) +
             " bytes is not a whole number of 16-byte blocks";
    return false;
  }
  if (!run_cipher(key, false, cipher, text)) {
    *error = "decryption failed";
    return false;
  }
  const size_t end = text->find('\0');
  if (end != std::string::npos) text->resize(end);
  return true;
}
