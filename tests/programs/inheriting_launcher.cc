// SPDX-License-Identifier: Apache-2.0
// Starts a program with state a careless caller could hand down: descriptors
// without close-on-exec, ignored and blocked signals, a file-size limit.
//   inheriting_launcher [fd=N]... [ignore=S]... [block=S]... [fsize=BYTES] -- PROGRAM ARGS...
// fd=N opens /dev/null as descriptor N; ignore=S and block=S take signal
// numbers (both survive the exec); fsize=BYTES sets RLIMIT_FSIZE, soft and
// hard.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  sigset_t blocked;
  sigemptyset(&blocked);
  int next = 1;
  for (; next < argc && std::strcmp(argv[next], "--") != 0; ++next) {
    const char* word = argv[next];
    if (std::strncmp(word, "fd=", 3) == 0) {
      const int fd = std::atoi(word + 3);
      const int opened = open("/dev/null", O_RDONLY);
      if (opened < 0 || dup2(opened, fd) != fd) return std::perror("fd"), 125;
      if (opened != fd) close(opened);
    } else if (std::strncmp(word, "ignore=", 7) == 0) {
      if (signal(std::atoi(word + 7), SIG_IGN) == SIG_ERR) return std::perror("ignore"), 125;
    } else if (std::strncmp(word, "block=", 6) == 0) {
      sigaddset(&blocked, std::atoi(word + 6));
    } else if (std::strncmp(word, "fsize=", 6) == 0) {
      const rlim_t bytes = static_cast<rlim_t>(std::atoll(word + 6));
      const rlimit limit{bytes, bytes};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::perror("setrlimit"), 125;
    } else {
      std::fprintf(stderr, "inheriting_launcher: unknown word %s\n", word);
      return 125;
    }
  }
  if (next + 1 >= argc) {
    std::fprintf(stderr, "usage: inheriting_launcher [fd=N]... [ignore=S]... [block=S]... [fsize=BYTES] -- "
                 "PROGRAM ARGS...\n");
    return 125;
  }
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  execv(argv[next + 1], argv + next + 1);
  std::perror("execv");
  return 125;
}
