// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes on the executor's standard input, through the request loop:
// line reads with their cut rules, the split into requests, the host/service
// decision, the dispatch, and the result file and marker of every request.
// The plugin path is a stand-in that does not fork: it echoes the command
// line back as output, with a return code taken from its length, so escaping
// and the file writer see whatever the input carried.
//
// As root the dispatch takes the built-in path for command lines that name
// check_icmp, in-process as the executor does. The target then first moves
// into an empty network namespace: with no interface up, every echo request
// fails at once and no packet and no name query leaves the process.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_sandbox.h"
#include "runner/check_records.h"
#include "runner/request_loop.h"

namespace {

char result_dir[] = "/tmp/request_stream_fuzzer.XXXXXX";
ExecutorSettings settings;
CheckRequest request;
CheckOutcome outcome;

void echo_plugin(char* command_line, int32_t timeout, CheckOutcome& result) {
  const size_t length = std::strlen(command_line);
  std::snprintf(result.output, sizeof result.output, "%s", command_line);
  result.return_code = static_cast<int32_t>((length + static_cast<size_t>(timeout)) % 5);
}

// Every request leaves a result file and a marker; the directory is emptied
// after each input and must hold pairs only.
void check_and_empty_result_dir() {
  DIR* dir = opendir(result_dir);
  if (dir == nullptr) __builtin_trap();
  size_t results = 0, markers = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const size_t length = std::strlen(entry->d_name);
    if (length > 3 && std::strcmp(entry->d_name + length - 3, ".ok") == 0) ++markers;
    else ++results;
    unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
  if (results != markers) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (mkdtemp(result_dir) == nullptr) std::abort();
  enter_empty_network();
  // The prompts go to descriptor 1; keep them away from anything the loop
  // opens and from the fuzzer's own output.
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  close(null_fd);
  settings = ExecutorSettings{result_dir, 30, 60, getuid(), getgid()};
  std::atexit([] {
    check_and_empty_result_dir();
    rmdir(result_dir);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // fmemopen wants a buffer it may read; a zero-size one is refused.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  bytes.push_back('\0');
  std::FILE* input = fmemopen(bytes.data(), size == 0 ? 1 : size, "r");
  if (input == nullptr) return 0;
  serve_requests(input, settings, request, outcome, echo_plugin);
  std::fclose(input);
  check_and_empty_result_dir();
  return 0;
}
