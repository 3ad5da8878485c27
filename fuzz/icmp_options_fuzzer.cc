// SPDX-License-Identifier: Apache-2.0
// Arbitrary command lines through the built-in check's option and threshold
// reading: the input is split like a request's command line, then read as the
// entry reads it. The run gets no socket (-1), so it can never probe: it ends
// with its report (no requests, e.g. -n 0) or with the message about the bogus
// socket at its first request.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/split_command_line.h"
#include "fuzz/fuzz_sandbox.h"
#include "fuzz/run_signals.h"
#include "icmp/icmp_check.h"
#include "icmp/icmp_run.h"
#include "icmp/threshold.h"

namespace {

constexpr size_t kCommandLineSize = 1024;  // the request's command line buffer
constexpr size_t kOutputSize = 16384;

// The two parsers on their own, on every word: they must take any text.
void parse_each_word(char** words) {
  static char copy[kCommandLineSize];
  for (int i = 0; words[i] != nullptr; ++i) {
    (void)parse_time_value(words[i]);
    std::strcpy(copy, words[i]);
    Threshold threshold{40, 200000};
    // What a successful parse promises.
    if (parse_threshold(copy, &threshold) == 0 && (threshold.pl > 100 || threshold.rta > 255000000)) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enter_empty_network();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  install_signal_dispatcher_after_libfuzzer();
  // As the request loop hands it over: at most 1023 bytes, NUL-terminated,
  // the plugin path first.
  static char line[kCommandLineSize];
  static const char kPluginPath[] = "/usr/lib/plugins/check_icmp ";
  const size_t prefix = sizeof kPluginPath - 1;
  if (size > kCommandLineSize - 1 - prefix) size = kCommandLineSize - 1 - prefix;
  std::memcpy(line, kPluginPath, prefix);
  std::memcpy(line + prefix, data, size);
  line[prefix + size] = '\0';

  char** words = split_command_line(line);
  parse_each_word(words + 1);

  std::memcpy(line + prefix, data, size);
  line[prefix + size] = '\0';
  words = split_command_line(line);
  int argc = 0;
  while (words[argc] != nullptr) ++argc;

  static char output[kOutputSize];
  const int code = builtin_icmp_check_on_socket(argc, words, output, kOutputSize, -1);
  if (code < 0 || code > 3 || std::strlen(output) > kOutputSize - 2) __builtin_trap();
  return 0;
}
