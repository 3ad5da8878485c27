// SPDX-License-Identifier: Apache-2.0
#include "worker/result_file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/unique_fd.h"
#include "runner/output_escaping.h"
#include "worker/key_value_text.h"

namespace {

// The executor's files are at most 40 KiB.
constexpr size_t kResultFileReadLimit = 1 << 20;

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

// One header line "key=value" (without its line feed).
bool take_line(std::string_view line, ResultFileRecord* record, SeenKeys* seen,
               std::string* error) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return fail(error, "result file has a line without '='");
  const std::string_view key = line.substr(0, equals);
  const std::string_view value = line.substr(equals + 1);
  if (key == "host_name") {
    record->host_name = value;
    seen->host = true;
  } else if (key == "service_description") {
    record->service_description = value;
    record->has_service = true;
  } else if (key == "latency") {
    record->latency_text = value;
  } else if (key == "start_time") {
    if (!parse_file_time(value, &record->start_time)) return fail(error, "result file has a bad start_time");
    seen->start = true;
  } else if (key == "finish_time") {
    if (!parse_file_time(value, &record->finish_time)) return fail(error, "result file has a bad finish_time");
    seen->finish = true;
  } else if (key == "return_code") {
    if (!parse_return_code(value, &record->return_code)) return fail(error, "result file has a bad return_code");
    seen->code = true;
  }
  return true;
}

bool read_all(int fd, std::string* content, std::string* error) {
  content->clear();
  char buffer[8192];
  while (true) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return fail(error, std::string("cannot read result file: ") + std::strerror(errno));
    if (count == 0) return true;
    if (content->size() + static_cast<size_t>(count) > kResultFileReadLimit) {
      return fail(error, "result file is larger than 1 MiB");
    }
    content->append(buffer, static_cast<size_t>(count));
  }
}

}  // namespace

bool parse_result_file(std::string_view content, ResultFileRecord* record, std::string* error) {
  *record = ResultFileRecord{};
  SeenKeys seen;
  size_t position = 0;
  while (position < content.size()) {
    const size_t end = content.find('\n', position);
    if (end == std::string_view::npos) return fail(error, "result file ends inside a line");
    const std::string_view line = content.substr(position, end - position);
    position = end + 1;
    if (line.starts_with("output=")) {
      if (position != content.size()) return fail(error, "result file has lines after the output");
      if (!seen.host || !seen.start || !seen.finish || !seen.code) {
        return fail(error, "result file lacks host_name, start_time, finish_time or return_code");
      }
      if (!unescape_output(line.substr(7), &record->output)) {
        return fail(error, "result file has a malformed escape in its output");
      }
      return true;
    }
    if (line.empty() || line[0] == '#') continue;
    if (!take_line(line, record, &seen, error)) return false;
  }
  return fail(error, "result file has no output line");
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
