// SPDX-License-Identifier: Apache-2.0
#include "worker/payload_codec.h"

#include "worker/base64.h"

std::string encode_payload(std::string_view text, const JobKey* key) {
  if (key == nullptr) return base64_encode(text);
  return base64_encode(encrypt_job_text(*key, text));
}

bool decode_payload(std::string_view payload, const JobKey* key, std::string* text,
                    std::string* error) {
  std::string bytes;
  if (!base64_decode(payload, &bytes)) {
    *error = "payload is not base64";
    return false;
  }
  if (key == nullptr) {
    *text = std::move(bytes);
    return true;
  }
  return decrypt_job_text(*key, bytes, text, error);
}
