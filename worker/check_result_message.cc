// SPDX-License-Identifier: Apache-2.0
#include "worker/check_result_message.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "common/text_fields.h"
#include "protocol/output_escaping.h"
#include "worker/key_value_text.h"
#include "worker/payload_codec.h"

namespace {

constexpr int kTimedOutCode = 3;
constexpr std::string_view kTimedOutPrefix = "(Check Timed Out After ";

bool fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

std::string format_seconds(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", std::isfinite(seconds) ? seconds : 0.0);
  return text;
}

// A name or source goes on one line of the result: a byte that would end the
// line or the text early becomes a space.
std::string one_line(std::string_view value) {
  std::string line(value);
  for (char& c : line) {
    if (c == '\n' || c == '\0') c = ' ';
  }
  return line;
}

std::string escaped_output(const std::string& output) {
  if (output.empty() || output[0] == '\0') return kEmptyOutputText;
  std::string escaped(2 * output.size(), '\0');
  escaped.resize(escape_output(output.c_str(), escaped.data(), escaped.size()));
  return escaped;
}

void add_line(std::string* text, std::string_view key, std::string_view value) {
  text->append(key);
  text->push_back('=');
  text->append(value);
  text->push_back('\n');
}

bool take_result_value(const std::string& key, const std::string& value,
                       CheckResultMessage* message, unsigned* required_seen) {
  bool ok = true;
  if (key == "host_name") {
    message->host_name = value;
    *required_seen |= 1u;
  } else if (key == "service_description") {
    message->service_description = value;
  } else if (key == "core_start_time") {
    ok = parse_real_number(value, &message->core_start_time);
  } else if (key == "start_time") {
    ok = parse_real_number(value, &message->start_time);
    *required_seen |= 2u;
  } else if (key == "finish_time") {
    ok = parse_real_number(value, &message->finish_time);
    *required_seen |= 4u;
  } else if (key == "latency") {
    ok = parse_real_number(value, &message->latency);
  } else if (key == "return_code") {
    ok = parse_integer(value, INT_MIN, INT_MAX, &message->return_code);
    *required_seen |= 8u;
  } else if (key == "early_timeout") {
    message->early_timeout = value == "1";
  } else if (key == "source") {
    message->source = value;
  } else if (key == "output") {
    ok = unescape_output(value, &message->output);
    *required_seen |= 16u;
  }
  return ok;
}

}  // namespace

std::string timed_out_text(int timeout) {
  return std::string(kTimedOutPrefix) + std::to_string(timeout) + " Seconds)\n";
}

bool is_timed_out_result(int return_code, std::string_view output) {
  return return_code == kTimedOutCode && output.starts_with(kTimedOutPrefix);
}

CheckResultMessage make_check_result(const CheckJob& job, const ResultFileRecord& record,
                                     std::string_view source) {
  CheckResultMessage message;
  message.host_name = job.host_name;
  if (!is_host_job(job)) message.service_description = job.service_description;
  // Without the core's hand-over time the module would count the time since
  // scheduling as latency twice; the scheduled time is the closest stand-in.
  message.core_start_time = job.core_time_text.empty() ? job.start_time : job.core_time;
  message.start_time = record.start_time;
  message.finish_time = record.finish_time;
  if (!job.core_time_text.empty() && !job.start_time_text.empty()) {
    message.latency = std::max(0.0, job.core_time - job.start_time);
  }
  message.return_code = record.return_code;
  message.early_timeout = is_timed_out_result(record.return_code, record.output);
  message.source = source;
  message.output = record.output;
  return message;
}

std::string format_check_result_text(const CheckResultMessage& message) {
  std::string text;
  text.reserve(256 + 2 * message.output.size());
  add_line(&text, "type", "active");
  add_line(&text, "host_name", one_line(message.host_name));
  if (!message.service_description.empty()) {
    add_line(&text, "service_description", one_line(message.service_description));
  }
  add_line(&text, "core_start_time", format_seconds(message.core_start_time));
  add_line(&text, "start_time", format_seconds(message.start_time));
  add_line(&text, "finish_time", format_seconds(message.finish_time));
  add_line(&text, "latency", format_seconds(std::max(0.0, message.latency)));
  add_line(&text, "return_code", std::to_string(message.return_code));
  add_line(&text, "exited_ok", "1");
  add_line(&text, "early_timeout", message.early_timeout ? "1" : "0");
  add_line(&text, "source", message.source.empty() ? kDefaultResultSource : one_line(message.source));
  add_line(&text, "output", escaped_output(message.output));
  return text;
}

std::string encode_check_result(const CheckResultMessage& message, const JobKey* key) {
  return encode_payload(format_check_result_text(message), key);
}

bool decode_check_result(std::string_view payload, const JobKey* key,
                         CheckResultMessage* message, std::string* error) {
  std::string text;
  if (!decode_payload(payload, key, &text, error)) return false;
  KeyValueList pairs;
  if (!parse_key_value_text(text, &pairs)) return fail(error, "result has too many lines");
  *message = CheckResultMessage{};
  unsigned required_seen = 0;
  for (const auto& [key_name, value] : pairs) {
    if (!take_result_value(key_name, value, message, &required_seen)) {
      return fail(error, "result has a bad " + key_name);
    }
  }
  if (required_seen != 31u) {
    return fail(error, "result lacks host_name, start_time, finish_time, return_code or output");
  }
  return true;
}
