// SPDX-License-Identifier: Apache-2.0
#include "runner/executor_arguments.h"

#include <unistd.h>

#include <cstring>

namespace {

constexpr const char* kTimeoutNames[2] = {"HOST_CHECK_TIMEOUT", "SERVICE_CHECK_TIMEOUT"};

bool is_only(int argc, char** argv, const char* word) {
  return argc == 2 && std::strcmp(argv[1], word) == 0;
}

}  // namespace

bool parse_timeout(const char* text, int32_t* seconds) {
  if (*text == '\0') return false;
  int64_t value = 0;
  for (const char* digit = text; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') return false;
    value = value * 10 + (*digit - '0');
    // Checked at every digit, so a long text can never overflow the sum.
    if (value > INT32_MAX) return false;
  }
  *seconds = static_cast<int32_t>(value);
  return true;
}

ExecutorStart parse_executor_arguments(int argc, char** argv, ExecutorSettings* settings) {
  if (is_only(argc, argv, "--help")) return ExecutorStart::show_help;
  if (is_only(argc, argv, "--version")) return ExecutorStart::show_version;
  if (argc != 4) return ExecutorStart::wrong_count;
  int32_t host_timeout = 0;
  int32_t service_timeout = 0;
  if (!parse_timeout(argv[2], &host_timeout) || !parse_timeout(argv[3], &service_timeout)) {
    return ExecutorStart::bad_timeout;
  }
  settings->check_result_path = argv[1];
  settings->host_check_timeout = host_timeout;
  settings->service_check_timeout = service_timeout;
  settings->real_uid = getuid();
  settings->real_gid = getgid();
  return ExecutorStart::serve;
}

void print_usage(std::FILE* stream, const char* program_name) {
  std::fprintf(stream, "Usage: %s CHECKRESULTPATH HOST_CHECK_TIMEOUT SERVICE_CHECK_TIMEOUT\n",
               program_name);
}

void print_bad_timeouts(char** argv) {
  for (int index = 0; index < 2; ++index) {
    int32_t ignored = 0;
    const char* text = argv[2 + index];
    if (parse_timeout(text, &ignored)) continue;
    std::fprintf(stderr,
                 "Bad %s \"%s\": not a whole number of seconds from 0 to 2147483647\n",
                 kTimeoutNames[index], text);
  }
}
