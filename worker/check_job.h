// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/request_lines.h"
#include "worker/job_cipher.h"

// gearmand takes longer queue names, but no module names one this long.
inline constexpr size_t kMaxResultQueueLength = 255;
inline constexpr const char* kDefaultResultQueue = "check_results";

// One check as the core's module hands it over. The time texts are kept as
// they came (they go back into the result); the doubles are their values in
// seconds, 0 when a text was missing.
struct CheckJob {
  std::string type;                 // "host" or "service"
  std::string result_queue;         // "check_results" when the job names none
  std::string host_name;
  std::string service_description;  // empty for a host check
  std::string start_time_text;
  std::string next_check_text;
  std::string core_time_text;
  double start_time = 0;
  double next_check = 0;
  double core_time = 0;
  int timeout = 0;                  // seconds; the caller's default when the job gave none or 0
  std::string command_line;
};

inline bool is_host_job(const CheckJob& job) { return job.type == "host"; }

// Reads a decoded job text (key=value lines) into *job. Unknown keys are
// ignored. A missing or zero timeout becomes `default_timeout`. False with a
// one-line *error naming the first problem: a type other than host or service,
// an empty or overlong host_name or one with a control character, a service
// check without service_description (or an overlong one, or one with a
// control character), an empty or overlong command_line, a NUL
// in a value, a timeout that is not a whole number of seconds, a time that is
// not a number.
bool parse_check_job_text(std::string_view text, int default_timeout, CheckJob* job,
                          std::string* error);

// True when a result sent to `queue` would land among check jobs: the
// queues workers serve by convention (host, service, hostgroup_NAME,
// servicegroup_NAME) and `served`, this worker's own. Such a result would be
// taken as a job and lost, so its job is refused.
bool is_job_queue(std::string_view queue, const std::vector<std::string>& served);

// The whole way from the job server's payload: base64, decryption with `key`
// when not null, then parse_check_job_text. When it fails, *unreadable (if
// given) tells whether the payload did not even read as a job text (not
// base64, not whole cipher blocks, no type line): the signs of a key or
// encryption setting that differs from the module's, where another worker
// may do better.
bool decode_check_job(std::string_view payload, const JobKey* key, int default_timeout,
                      CheckJob* job, std::string* error, bool* unreadable = nullptr);
