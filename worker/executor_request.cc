// SPDX-License-Identifier: Apache-2.0
#include "worker/executor_request.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/text_fields.h"
#include "protocol/request_format.h"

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

bool format_executor_request(const CheckJob& job, const std::string& ticket, std::string* lines,
                             std::string* why) {
  const std::string& command = job.command_line;
  if (command.size() > kMaxCommandLineLength) {
    *why = "command line of " + std::to_string(command.size()) + " bytes; the executor takes " +
           std::to_string(kMaxCommandLineLength);
    return false;
  }
  if (command.find_first_of(std::string("\n\0", 2)) != std::string::npos) {
    *why = "command line holds a line feed or NUL";
    return false;
  }
  std::string service =
      is_host_job(job) ? "" : label(job.service_description, kMaxServiceDescriptionLength);
  // A service check must not read as a host check to the executor.
  if (!is_host_job(job) && service.empty()) service = " ";
  *lines = format_request_lines(label(job.host_name, kMaxHostNameLength), service,
                                label(ticket, kTicketLimit), command);
  return true;
}

std::string new_request_ticket() {
  unsigned char bytes[kTicketLimit / 2];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t count = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (count > 0) {
      filled += static_cast<size_t>(count);
    } else if (errno != EINTR) {
      // No random source (a kernel before 3.17): the clock is a weaker
      // ticket, still one a plugin must guess to the nanosecond.
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      for (; filled < sizeof bytes; ++filled) bytes[filled] = static_cast<unsigned char>(now >> (8 * filled));
    }
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string ticket;
  for (const unsigned char byte : bytes) {
    ticket += kDigits[byte >> 4];
    ticket += kDigits[byte & 15];
  }
  return ticket;
}

bool answers_request(const std::string& lines, const ResultFileRecord& record, std::string* why) {
  const std::vector<std::string_view> sent = split_text(lines, '\n');
  if (sent.size() < 3) {
    *why = "no request";
    return false;
  }
  const bool host_check = sent[1].empty();
  if (record.host_name != sent[0] || record.has_service == host_check ||
      (!host_check && record.service_description != sent[1])) {
    *why = "result file of another check (host '" + record.host_name.substr(0, 64) + "')";
    return false;
  }
  if (record.latency_text != sent[2]) {
    *why = "result file without this request's ticket";
    return false;
  }
  return true;
}
