// SPDX-License-Identifier: Apache-2.0
#include "worker/executor_request.h"

#include <cstdio>

namespace {

// Cut to `limit` bytes, control characters that would end or split the
// line replaced by blanks.
std::string label(const std::string& text, size_t limit) {
  std::string line = text.substr(0, limit);
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  }
  return line;
}

}  // namespace

bool format_executor_request(const CheckJob& job, double latency, std::string* lines,
                             std::string* why) {
  const std::string& command = job.command_line;
  if (command.size() > kExecutorCommandLimit) {
    *why = "command line of " + std::to_string(command.size()) + " bytes; the executor takes " +
           std::to_string(kExecutorCommandLimit);
    return false;
  }
  if (command.find_first_of(std::string("\n\0", 2)) != std::string::npos) {
    *why = "command line holds a line feed or NUL";
    return false;
  }
  char latency_text[16];
  std::snprintf(latency_text, sizeof latency_text, "%.3f",
                latency < 0 ? 0.0 : (latency > 99999999.0 ? 99999999.0 : latency));
  std::string service = is_host_job(job) ? "" : label(job.service_description, 510);
  // A service check must not read as a host check to the executor.
  if (!is_host_job(job) && service.empty()) service = " ";
  *lines = label(job.host_name, 254) + "\n" + service + "\n" + latency_text + "\n" + command + "\n";
  return true;
}
