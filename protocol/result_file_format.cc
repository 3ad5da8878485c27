// SPDX-License-Identifier: Apache-2.0
#include "protocol/result_file_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text_fields.h"
#include "common/unique_fd.h"
#include "protocol/output_escaping.h"

namespace {

constexpr size_t kResultNameLength = sizeof kResultNameTemplate - 1;
constexpr size_t kMarkerSuffixLength = sizeof kResultMarkerSuffix - 1;

// The executor's files are at most 40 KiB.
constexpr size_t kResultFileReadLimit = 1 << 20;

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The writer's output: text appended to a fixed buffer. What does not fit is
// cut, and one byte always stays free, as with snprintf. No printf: the
// executor writes a result for every request, and a format string costs
// more to read than these few lines cost to copy.
class ResultText {
 public:
  ResultText(char* buffer, size_t capacity) : buffer_(buffer), limit_(capacity - 1) {}

  size_t length() const { return length_; }

  // `text` up to its NUL.
  void text(const char* text) {
    while (*text != '\0' && length_ < limit_) buffer_[length_++] = *text++;
  }

  // `value` in decimal, with at least `digits` digits, as "%0*lld" writes it.
  void number(long long value, int digits = 1) {
    char reversed[24];
    int count = 0;
    unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
      reversed[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0 || count < digits);
    if (value < 0) reversed[count++] = '-';
    while (count > 0 && length_ < limit_) buffer_[length_++] = reversed[--count];
  }

  // "key=" of a header line.
  void key(const char* key) {
    text(key);
    text("=");
  }

  void number_line(const char* name, long long value) {
    key(name);
    number(value);
    text("\n");
  }

  // Seconds, a dot and three digits of milliseconds.
  void time_line(const char* name, const CheckTime& time) {
    key(name);
    number(static_cast<long long>(time.sec));
    text(".");
    number(time.msec, 3);
    text("\n");
  }

 private:
  char* buffer_;
  size_t limit_;
  size_t length_ = 0;
};

bool fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// "S.mmm" as the executor writes it: seconds, a dot, three digits.
bool parse_file_time(std::string_view text, double* seconds) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 10 || text.size() - dot != 4) return false;
  long long whole = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == dot) continue;
    if (text[i] < '0' || text[i] > '9') return false;
    whole = whole * 10 + (text[i] - '0');
  }
  *seconds = static_cast<double>(whole) / 1000.0;
  return true;
}

bool parse_return_code(std::string_view text, int* code) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  int value = 0;
  if (!parse_whole_number(text, &value)) return false;
  *code = negative ? -value : value;
  return true;
}

struct SeenKeys {
  bool host = false;
  bool start = false;
  bool finish = false;
  bool code = false;
};

// One header line's key and value.
bool take_header(std::string_view key, std::string_view value, ResultFileRecord* record,
                 SeenKeys* seen, std::string* error) {
  if (key == kHostNameKey) {
    record->host_name = value;
    seen->host = true;
  } else if (key == kServiceDescriptionKey) {
    record->service_description = value;
    record->has_service = true;
  } else if (key == kLatencyKey) {
    record->latency_text = value;
  } else if (key == kStartTimeKey) {
    if (!parse_file_time(value, &record->start_time)) {
      return fail(error, "result file has a bad start_time");
    }
    seen->start = true;
  } else if (key == kFinishTimeKey) {
    if (!parse_file_time(value, &record->finish_time)) {
      return fail(error, "result file has a bad finish_time");
    }
    seen->finish = true;
  } else if (key == kReturnCodeKey) {
    if (!parse_return_code(value, &record->return_code)) {
      return fail(error, "result file has a bad return_code");
    }
    seen->code = true;
  }
  return true;
}

bool take_output(std::string_view escaped, const SeenKeys& seen, ResultFileRecord* record,
                 std::string* error) {
  if (!seen.host || !seen.start || !seen.finish || !seen.code) {
    return fail(error, "result file lacks host_name, start_time, finish_time or return_code");
  }
  if (!unescape_output(escaped, &record->output)) {
    return fail(error, "result file has a malformed escape in its output");
  }
  return true;
}

bool read_all(int fd, std::string* content, std::string* error) {
  content->clear();
  char buffer[8192];
  while (true) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0)
      return fail(error, std::string("cannot read result file: ") + std::strerror(errno));
    if (count == 0) return true;
    if (content->size() + static_cast<size_t>(count) > kResultFileReadLimit) {
      return fail(error, "result file is larger than 1 MiB");
    }
    content->append(buffer, static_cast<size_t>(count));
  }
}

}  // namespace

bool is_result_name(std::string_view name) {
  if (name.size() != kResultNameLength || name[0] != kResultNameTemplate[0]) return false;
  for (const char c : name.substr(1)) {
    if (!is_letter_or_digit(c)) return false;
  }
  return true;
}

bool is_marker_name(std::string_view name) {
  return name.ends_with(kResultMarkerSuffix) &&
         is_result_name(name.substr(0, name.size() - kMarkerSuffixLength));
}

size_t format_check_result(char* buffer, size_t capacity, pid_t executor_pid,
                           const CheckRequest& request, const CheckOutcome& outcome) {
  ResultText out(buffer, capacity);
  // The host, service and latency lines keep the line feed they were read with.
  out.key(kHostNameKey);
  out.text(request.host_name);
  if (!is_host_check(request)) {
    out.key(kServiceDescriptionKey);
    out.text(request.service_description);
  }
  out.text("### Check result created by fastprobe(");
  out.number(executor_pid);
  out.text(")\n");
  out.number_line(kCheckTypeKey, 0);
  out.number_line(kCheckOptionsKey, 0);
  out.number_line(kScheduledCheckKey, 1);
  out.number_line(kRescheduleCheckKey, 1);
  out.key(kLatencyKey);
  out.text(request.latency);
  out.time_line(kStartTimeKey, outcome.start_time);
  out.time_line(kFinishTimeKey, outcome.finish_time);
  out.number_line(kReturnCodeKey, outcome.return_code);
  out.key(kOutputKey);
  size_t length = out.length();
  // Keep one byte for the line feed that ends the output line.
  length += escape_output(outcome.output, buffer + length, capacity - length - 1);
  buffer[length++] = '\n';
  return length;
}

bool visit_result_fields(std::string_view content, const ResultFieldVisitor& take,
                         std::string* error) {
  size_t position = 0;
  while (position < content.size()) {
    const size_t end = content.find('\n', position);
    if (end == std::string_view::npos) return fail(error, "result file ends inside a line");
    const std::string_view line = content.substr(position, end - position);
    position = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return fail(error, "result file has a line without '='");
    const std::string_view key = line.substr(0, equals);
    if (key == kOutputKey && position != content.size()) {
      return fail(error, "result file has lines after the output");
    }
    if (!take(key, line.substr(equals + 1), error)) return false;
    if (key == kOutputKey) return true;
  }
  return fail(error, "result file has no output line");
}

bool parse_result_file(std::string_view content, ResultFileRecord* record, std::string* error) {
  *record = ResultFileRecord{};
  SeenKeys seen;
  return visit_result_fields(
      content,
      [&](std::string_view key, std::string_view value, std::string* why) {
        return key == kOutputKey ? take_output(value, seen, record, why)
                                 : take_header(key, value, record, &seen, why);
      },
      error);
}

bool read_result_file(const std::string& path, ResultFileRecord* record, std::string* error) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!file.valid()) {
    return fail(error, "cannot open result file " + path + ": " + std::strerror(errno));
  }
  std::string content;
  if (!read_all(file.get(), &content, error)) return false;
  return parse_result_file(content, record, error);
}
