// SPDX-License-Identifier: Apache-2.0
// Runs twice: adds two targets with the second one's record, then its name
// copy, failing for want of memory, and prints each run's output and code.
// Linked with --wrap=calloc and --wrap=strdup, so only the library's own calls
// come through here.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "icmp/icmp_run.h"
#include "runner/signal_dispatcher.h"
#include "icmp/probe_target.h"

extern "C" void* __real_calloc(size_t count, size_t size);
extern "C" char* __real_strdup(const char* text);

namespace {

bool record_fails = false;
bool name_fails = false;

void body(void* mode) {
  add_target("10.0.0.1");
  record_fails = std::strcmp(static_cast<const char*>(mode), "record") == 0;
  name_fails = !record_fails;
  add_target("10.0.0.2");
  append_output(0, "second target added");
}

}  // namespace

extern "C" void* __wrap_calloc(size_t count, size_t size) {
  if (record_fails && count * size == sizeof(ProbeTarget)) return nullptr;
  return __real_calloc(count, size);
}

extern "C" char* __wrap_strdup(const char* text) {
  if (name_fails) return nullptr;
  return __real_strdup(text);
}

int main() {
  install_signal_dispatcher();
  for (const char* mode : {"record", "name"}) {
    static char output[16384];
    const int code = run_icmp(output, sizeof output, -1, body, const_cast<char*>(mode));
    record_fails = name_fails = false;
    std::printf("%s: %s\ncode %d, targets left %s\n", mode, output, code,
                icmp_run.target_head == nullptr ? "none" : "some");
  }
  return 0;
}
