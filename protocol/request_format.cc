// SPDX-License-Identifier: Apache-2.0
#include "protocol/request_format.h"

#include <cstddef>
#include <initializer_list>

namespace {

enum class LineRead { whole, cut, ended };

// Reads one line into `buffer` (of `size` bytes), byte by byte so that NUL
// bytes in the line cannot hide where it ended. A line that does not fit
// keeps its first size - 2 bytes and a line feed; the rest is dropped.
LineRead read_line(std::FILE* input, char* buffer, size_t size) {
  size_t length = 0;
  for (;;) {
    const int byte = getc_unlocked(input);
    if (byte == EOF) {
      buffer[length] = '\0';
      return LineRead::ended;
    }
    if (length < size - 1) {
      buffer[length++] = static_cast<char>(byte);
      if (byte == '\n') {
        buffer[length] = '\0';
        return LineRead::whole;
      }
    } else if (byte == '\n') {
      buffer[size - 2] = '\n';
      buffer[size - 1] = '\0';
      return LineRead::cut;
    }
  }
}

}  // namespace

bool read_check_request(std::FILE* input, CheckRequest& request, RequestField* too_long) {
  struct Line {
    char* buffer;
    size_t size;
    RequestField field;
  };
  const Line lines[4] = {
      {request.host_name, sizeof request.host_name, RequestField::host_name},
      {request.service_description, sizeof request.service_description,
       RequestField::service_description},
      {request.latency, sizeof request.latency, RequestField::latency},
      {request.command_line, sizeof request.command_line, RequestField::command_line},
  };
  *too_long = RequestField::none;
  for (const Line& line : lines) {
    const LineRead read = read_line(input, line.buffer, line.size);
    if (read == LineRead::ended) return false;
    if (read == LineRead::cut && *too_long == RequestField::none) *too_long = line.field;
  }
  return true;
}

std::string format_request_lines(std::string_view host_name, std::string_view service_description,
                                 std::string_view latency, std::string_view command_line) {
  std::string lines;
  lines.reserve(host_name.size() + service_description.size() + latency.size() +
                command_line.size() + 4);
  for (const std::string_view value : {host_name, service_description, latency, command_line}) {
    lines.append(value);
    lines.push_back('\n');
  }
  return lines;
}
