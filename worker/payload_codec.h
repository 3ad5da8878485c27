// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "worker/job_cipher.h"

// What travels through the job server: the text, encrypted when a key is
// given, as base64.
std::string encode_payload(std::string_view text, const JobKey* key);

// The reverse: base64, then decryption when a key is given. False with
// *error set when the payload is not base64 or not whole cipher blocks.
bool decode_payload(std::string_view payload, const JobKey* key, std::string* text,
                    std::string* error);
