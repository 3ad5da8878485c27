// SPDX-License-Identifier: Apache-2.0
// Arbitrary job payloads through the job decoder, plain and with a key, and
// every job it takes through the result encoder and back.
//
// Input: a mode byte, then the rest as
//   mode % 4 == 0: the payload as it comes from the job server (base64 text),
//                  decoded without a key;
//   mode % 4 == 1: the job text itself, sent plain (base64 added here);
//   mode % 4 == 2: the job text, encrypted with the test key and decoded with it;
//   mode % 4 == 3: cipher bytes of any length, decoded with the test key.
// A job the decoder takes must keep every limit it promises, and its result
// (with the rest of the input as output) must decode back to the same names
// and output.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "worker/base64.h"
#include "worker/check_job.h"
#include "worker/check_result_message.h"
#include "worker/job_cipher.h"
#include "worker/payload_codec.h"

namespace {

constexpr int kDefaultTimeout = 45;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_job_limits(const CheckJob& job) {
  require(job.type == "host" || job.type == "service");
  require(!job.host_name.empty() && job.host_name.size() <= kMaxHostNameLength);
  require(is_host_job(job) || (!job.service_description.empty() &&
                               job.service_description.size() <= kMaxServiceDescriptionLength));
  require(!job.command_line.empty() && job.command_line.size() <= kMaxCommandLineLength);
  require(job.command_line.find('\0') == std::string::npos);
  require(job.command_line.find('\n') == std::string::npos);
  require(!job.result_queue.empty());
  require(job.timeout > 0);
}

void check_result_round_trip(const CheckJob& job, std::string_view output, const JobKey* key) {
  ResultFileRecord record;
  record.start_time = job.start_time;
  record.finish_time = job.start_time;
  record.return_code = static_cast<int>(output.size() % 5);
  record.output = std::string(output.substr(0, output.find('\0')));
  const CheckResultMessage message = make_check_result(job, record, "fuzz");
  const std::string text = format_check_result_text(message);
  // The module stops at the first empty value.
  for (size_t line = 0; line < text.size(); line = text.find('\n', line) + 1) {
    const size_t equals = text.find('=', line);
    require(equals != std::string::npos && text[equals + 1] != '\n');
  }
  CheckResultMessage back;
  std::string error;
  require(decode_check_result(encode_check_result(message, key), key, &back, &error));
  require(back.host_name == job.host_name);
  require(back.service_description == message.service_description);
  require(back.output == (record.output.empty() ? kEmptyOutputText : record.output));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const JobKey key("fuzz key for the job decoder");
  const int mode = data[0] % 4;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string payload;
  const JobKey* used = mode >= 2 ? &key : nullptr;
  switch (mode) {
    case 0: payload = std::string(rest); break;
    case 1: payload = encode_payload(rest, nullptr); break;
    case 2: payload = encode_payload(rest, &key); break;
    default: payload = base64_encode(rest); break;
  }
  CheckJob job;
  std::string error;
  if (!decode_check_job(payload, used, kDefaultTimeout, &job, &error)) {
    require(!error.empty());
    return 0;
  }
  check_job_limits(job);
  check_result_round_trip(job, rest, used);
  return 0;
}
