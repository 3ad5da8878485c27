// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "protocol/result_file_format.h"
#include "worker/check_job.h"
#include "worker/job_cipher.h"

inline constexpr const char* kEmptyOutputText = "(No output returned from plugin)";
inline constexpr const char* kDefaultResultSource = "fastprobe worker";

// One check result as the core's module reads it. Times in seconds.
struct CheckResultMessage {
  std::string host_name;
  std::string service_description;  // empty for a host result
  double core_start_time = 0;       // the job's core_time
  double start_time = 0;
  double finish_time = 0;
  double latency = 0;               // never below 0 in the message
  int return_code = 0;
  bool early_timeout = false;
  std::string source;
  std::string output;               // as the plugin wrote it, unescaped
};

// The output the executor gives a check that it ended at its time-out of
// `timeout` seconds (with return code 3), and whether `output` and
// `return_code` are such a result.
std::string timed_out_text(int timeout);
bool is_timed_out_result(int return_code, std::string_view output);

// The result of `job` from what the executor wrote: names and core time from
// the job, times, code and output from the file; latency is the job's
// core_time minus its start_time. early_timeout is set when the output is the
// executor's time-out text with code 3.
CheckResultMessage make_check_result(const CheckJob& job, const ResultFileRecord& record,
                                     std::string_view source);

// The result text: type=active, host_name, service_description (service
// results only), core_start_time, start_time, finish_time, latency,
// return_code, exited_ok=1, early_timeout, source, output; each line ends in a
// line feed, times carry six decimals, the output has a backslash written as
// `\\` and a line feed as `\n`. No value is ever empty: an empty output and
// an empty source are replaced by kEmptyOutputText and kDefaultResultSource.
std::string format_check_result_text(const CheckResultMessage& message);

// The payload for the job server: the text, encrypted with `key` when not
// null, as base64.
std::string encode_check_result(const CheckResultMessage& message, const JobKey* key);

// The reverse of encode_check_result, for whoever collects results (tests,
// the test submitter). False with *error set when the payload or a required
// key is wrong.
bool decode_check_result(std::string_view payload, const JobKey* key,
                         CheckResultMessage* message, std::string* error);
