// SPDX-License-Identifier: Apache-2.0
// Starts a program with a standard error nobody will read, the way a careless
// core might leave it:
//   stderr_launcher full -- PROGRAM ARGS...    a pipe, already full, whose
//                                              read end only the program holds
//   stderr_launcher gone -- PROGRAM ARGS...    a pipe whose reader is gone
//   stderr_launcher closed -- PROGRAM ARGS...  no descriptor 2 at all
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Fills the pipe until it takes no more, without waiting.
bool fill(int write_end) {
  const int flags = fcntl(write_end, F_GETFL);
  if (fcntl(write_end, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  char block[4096];
  std::memset(block, 'x', sizeof block);
  // A pipe holds at most a few MiB; the bound is only a safety net.
  for (int round = 0; round < 100000; ++round) {
    if (write(write_end, block, sizeof block) < 0) {
      if (errno != EAGAIN) return false;
      // Now byte by byte into what is left of the last page.
      while (write(write_end, block, 1) == 1) {
      }
      return fcntl(write_end, F_SETFL, flags) == 0;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: stderr_launcher full|gone|closed -- PROGRAM ARGS...\n");
    return 125;
  }
  const char* mode = argv[1];
  if (std::strcmp(mode, "closed") == 0) {
    close(STDERR_FILENO);
  } else {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return 125;
    if (std::strcmp(mode, "full") == 0) {
      if (!fill(ends[1])) return 125;
      // The read end stays open (in the program, above 2) so the pipe is full,
      // not broken.
      if (fcntl(ends[0], F_SETFD, 0) != 0) return 125;
    } else if (std::strcmp(mode, "gone") == 0) {
      close(ends[0]);
    } else {
      return 125;
    }
    if (dup2(ends[1], STDERR_FILENO) < 0) return 125;
    close(ends[1]);
  }
  execv(argv[3], argv + 3);
  return 125;
}
