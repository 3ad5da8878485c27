#include "icmp/icmp_check.h"

#include <cstdio>
#include <cstring>

bool takes_builtin_path(const char* command_line, uid_t effective_uid) {
  return effective_uid == 0 && std::strstr(command_line, "/check_icmp ") != nullptr;
}

// Stand-in until the built-in check lands.
int builtin_icmp_check(int, char**, char* output_buffer, uint32_t capacity) {
  std::snprintf(output_buffer, capacity, "built-in check not available");
  return 3;
}
