#include "worker/job_cipher.h"

#include <openssl/crypto.h>

#include <cstring>

JobKey::JobKey(std::string_view configured) {
  std::memset(bytes_, 0, kSize);
  std::memcpy(bytes_, configured.data(), configured.size() < kSize ? configured.size() : kSize);
}

JobKey::~JobKey() { OPENSSL_cleanse(bytes_, kSize); }

std::unique_ptr<JobKey> load_job_key(const std::string&, std::string* error) {
  *error = "not implemented";
  return nullptr;
}

std::string encrypt_job_text(const JobKey&, std::string_view) { return {}; }

bool decrypt_job_text(const JobKey&, std::string_view, std::string*, std::string* error) {
  *error = "not implemented";
  return false;
}
