// SPDX-License-Identifier: Apache-2.0
#include "worker/check_job.h"

#include <algorithm>

#include "common/text_fields.h"
#include "worker/key_value_text.h"
#include "worker/payload_codec.h"

namespace {

// A job has nine keys; room for a module that adds some more.
constexpr size_t kMaxJobLines = 64;

bool fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

bool has_nul(const std::string& value) { return value.find('\0') != std::string::npos; }

// A name goes on a line of its own to the executor and back in the result:
// a CR or another control byte would reach the core's logs and files as it
// came, so a name holding one is refused.
bool has_control(const std::string& value) {
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A time as the core writes it: seconds, optionally with a fraction.
bool parse_time(const std::string& text, double* seconds) {
  if (text.empty()) {
    *seconds = 0;
    return true;
  }
  if (text.size() > 32 || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  return parse_real_number(text, seconds);
}

void take_value(const std::string& key, std::string value, CheckJob* job, std::string* timeout) {
  if (key == "type") job->type = std::move(value);
  else if (key == "result_queue") job->result_queue = std::move(value);
  else if (key == "host_name") job->host_name = std::move(value);
  else if (key == "service_description") job->service_description = std::move(value);
  else if (key == "start_time") job->start_time_text = std::move(value);
  else if (key == "next_check") job->next_check_text = std::move(value);
  else if (key == "core_time") job->core_time_text = std::move(value);
  else if (key == "timeout") *timeout = std::move(value);
  else if (key == "command_line") job->command_line = std::move(value);
}

bool check_names(const CheckJob& job, std::string* error) {
  if (job.type != "host" && job.type != "service") {
    return fail(error, job.type.empty() ? "job has no type" : "job type is neither host nor service");
  }
  if (job.host_name.empty()) return fail(error, "job has no host_name");
  if (job.host_name.size() > kMaxHostNameLength || has_control(job.host_name)) {
    return fail(error, "job's host_name is longer than " + std::to_string(kMaxHostNameLength) +
                           " bytes or holds a control character");
  }
  if (is_host_job(job)) return true;
  if (job.service_description.empty()) return fail(error, "service job has no service_description");
  if (job.service_description.size() > kMaxServiceDescriptionLength ||
      has_control(job.service_description)) {
    return fail(error, "job's service_description is longer than " +
                           std::to_string(kMaxServiceDescriptionLength) +
                           " bytes or holds a control character");
  }
  return true;
}

bool check_command_and_queue(const CheckJob& job, std::string* error) {
  if (job.command_line.empty()) return fail(error, "job has no command_line");
  if (job.command_line.size() > kMaxCommandLineLength || has_nul(job.command_line)) {
    return fail(error, "job's command_line is longer than " +
                           std::to_string(kMaxCommandLineLength) + " bytes or holds a NUL");
  }
  if (job.result_queue.size() > kMaxResultQueueLength || has_nul(job.result_queue)) {
    return fail(error, "job's result_queue is longer than " +
                           std::to_string(kMaxResultQueueLength) + " bytes or holds a NUL");
  }
  return true;
}

bool read_times(CheckJob* job, std::string* error) {
  if (!parse_time(job->start_time_text, &job->start_time)) {
    return fail(error, "job's start_time is not a time");
  }
  if (!parse_time(job->next_check_text, &job->next_check)) {
    return fail(error, "job's next_check is not a time");
  }
  if (!parse_time(job->core_time_text, &job->core_time)) {
    return fail(error, "job's core_time is not a time");
  }
  return true;
}

}  // namespace

bool parse_check_job_text(std::string_view text, int default_timeout, CheckJob* job,
                          std::string* error) {
  KeyValueList pairs;
  if (!parse_key_value_text(text, &pairs, kMaxJobLines)) {
    return fail(error, "job has more than " + std::to_string(kMaxJobLines) + " lines");
  }
  *job = CheckJob{};
  std::string timeout_text;
  for (auto& [key, value] : pairs) take_value(key, std::move(value), job, &timeout_text);
  if (job->type == "host") job->service_description.clear();
  if (!check_names(*job, error) || !check_command_and_queue(*job, error) ||
      !read_times(job, error)) {
    return false;
  }
  // A whole number of seconds, digits only.
  if (!timeout_text.empty() && !parse_whole_number(timeout_text, &job->timeout)) {
    return fail(error, "job's timeout is not a whole number of seconds");
  }
  if (job->timeout <= 0) job->timeout = default_timeout;
  if (job->result_queue.empty()) job->result_queue = kDefaultResultQueue;
  return true;
}

bool is_job_queue(std::string_view queue, const std::vector<std::string>& served) {
  if (queue == "host" || queue == "service" || queue.starts_with("hostgroup_") ||
      queue.starts_with("servicegroup_")) {
    return true;
  }
  return std::find(served.begin(), served.end(), queue) != served.end();
}

bool decode_check_job(std::string_view payload, const JobKey* key, int default_timeout,
                      CheckJob* job, std::string* error, bool* unreadable) {
  bool ignored = false;
  if (unreadable == nullptr) unreadable = &ignored;
  *unreadable = false;
  std::string text;
  if (!decode_payload(payload, key, &text, error)) {
    *unreadable = true;
    return false;
  }
  if (!parse_check_job_text(text, default_timeout, job, error)) {
    *unreadable = !text.starts_with("type=") && text.find("\ntype=") == std::string::npos;
    // With a key, noise after decryption is the usual sign of a key that
    // differs from the module's.
    if (key != nullptr && *unreadable) *error += " (wrong key?)";
    return false;
  }
  return true;
}
