// SPDX-License-Identifier: Apache-2.0
// Test executor that starts no plugin: it speaks the executor's protocol on
// its pipes (prompt, four request lines, result file and marker, prompt)
// and answers every request at once with return code 0 and the output
// "instant". For the worker benchmark: what the worker costs per job when
// the checks themselves cost nothing.
//
//   instant_executor RESULT_DIR [IGNORED...]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "protocol/result_file_format.h"

namespace {

// One request line into `field`, which then ends in a line feed as the
// executor's request reader leaves it; a longer line is cut. False at the
// end of the input.
bool read_line(FILE* input, char* field, size_t size) {
  if (std::fgets(field, static_cast<int>(size), input) == nullptr) return false;
  size_t length = std::strlen(field);
  if (length > 0 && field[length - 1] == '\n') return true;
  for (int c = std::fgetc(input); c != EOF && c != '\n'; c = std::fgetc(input)) {
  }
  if (length + 2 > size) length = size - 2;
  field[length] = '\n';
  field[length + 1] = '\0';
  return true;
}

CheckTime now() {
  timespec clock{};
  clock_gettime(CLOCK_REALTIME, &clock);
  return CheckTime{clock.tv_sec, static_cast<uint16_t>(clock.tv_nsec / 1000000)};
}

bool write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t count = write(fd, data, length);
    if (count <= 0) return false;
    data += count;
    length -= static_cast<size_t>(count);
  }
  return true;
}

// The result file, then its marker: the order a core relies on.
bool deliver(const std::string& dir, const char* content, size_t length) {
  std::string path = dir + "/" + kResultNameTemplate;
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write_all(fd, content, length);
  close(fd);
  if (!written) return false;
  const int marker =
      open((path + kResultMarkerSuffix).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (marker < 0) return false;
  close(marker);
  return true;
}

CheckRequest request;
CheckOutcome outcome;
char content[RESULT_FILE_CAPACITY];

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: instant_executor RESULT_DIR [IGNORED...]\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  for (;;) {
    if (write(STDOUT_FILENO, "*", 1) != 1) return 0;
    if (!read_line(stdin, request.host_name, sizeof request.host_name) ||
        !read_line(stdin, request.service_description, sizeof request.service_description) ||
        !read_line(stdin, request.latency, sizeof request.latency) ||
        !read_line(stdin, request.command_line, sizeof request.command_line)) {
      return 0;
    }
    outcome.return_code = 0;
    std::snprintf(outcome.output, sizeof outcome.output, "instant\n");
    outcome.start_time = outcome.finish_time = now();
    const size_t length = format_check_result(content, sizeof content, getpid(), request, outcome);
    if (!deliver(dir, content, length)) {
      std::fprintf(stderr, "instant_executor: cannot write a result in %s\n", dir.c_str());
    }
  }
}
