#include "runner/executor_arguments.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int32_t parse_timeout(const char* text) {
  return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

bool parse_executor_arguments(int argc, char** argv, ExecutorSettings* settings) {
  if (argc != 4) return false;
  settings->check_result_path = argv[1];
  settings->host_check_timeout = parse_timeout(argv[2]);
  settings->service_check_timeout = parse_timeout(argv[3]);
  settings->real_uid = getuid();
  settings->real_gid = getgid();
  return true;
}

void print_usage(const char* program_name) {
  std::fprintf(stderr, "Usage: %s CHECKRESULTPATH HOST_CHECK_TIMEOUT SERVICE_CHECK_TIMEOUT\n",
               program_name);
}
