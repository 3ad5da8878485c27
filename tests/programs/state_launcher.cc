// Starts a program with signal state and limits that a careless caller might
// hand down, so a test can see what the started program makes of them.
//   state_launcher [ignore=SIG]... [block=SIG]... [fsize=BYTES] -- PROGRAM ARGS...
// ignore=SIG sets SIG to SIG_IGN, block=SIG adds it to the signal mask (both
// survive the exec), fsize=BYTES sets RLIMIT_FSIZE, soft and hard.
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
    if (std::strncmp(word, "ignore=", 7) == 0) {
      signal(std::atoi(word + 7), SIG_IGN);
    } else if (std::strncmp(word, "block=", 6) == 0) {
      sigaddset(&blocked, std::atoi(word + 6));
    } else if (std::strncmp(word, "fsize=", 6) == 0) {
      const rlim_t bytes = static_cast<rlim_t>(std::atoll(word + 6));
      const rlimit limit{bytes, bytes};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::perror("setrlimit"), 125;
    } else {
      std::fprintf(stderr, "state_launcher: unknown setting %s\n", word);
      return 125;
    }
  }
  if (next + 1 >= argc) {
    std::fprintf(stderr, "usage: state_launcher [ignore=SIG]... [block=SIG]... [fsize=BYTES] -- PROGRAM ARGS...\n");
    return 125;
  }
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  execv(argv[next + 1], argv + next + 1);
  std::perror("execv");
  return 125;
}
