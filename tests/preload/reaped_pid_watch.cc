// SPDX-License-Identifier: Apache-2.0
// Preloaded into the executor by a test: makes the worst case of a time-out
// happen on every plugin run, an alarm that strikes right after the plugin
// has been reaped, and records every signal sent to a reaped process id (which
// the system may already have given to another process) in the file named by
// FASTPROBE_REAPED_KILL_LOG. Such a signal is not sent. Programs other than
// the executor that inherit the preload are left alone.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kRemembered = 256;
volatile pid_t reaped[kRemembered];
volatile int reaped_count = 0;
char log_path[512];
bool watching = false;

__attribute__((constructor)) void start_watching() {
  const char* path = getenv("FASTPROBE_REAPED_KILL_LOG");
  if (path == nullptr || std::strcmp(program_invocation_short_name, "fastprobe") != 0) return;
  std::snprintf(log_path, sizeof log_path, "%s", path);
  watching = true;
}

bool was_reaped(pid_t pid) {
  for (int i = 0; i < reaped_count && i < kRemembered; ++i) {
    if (reaped[i] == pid) return true;
  }
  return false;
}

// Async-signal-safe: called from the executor's handlers.
void record(pid_t target, int signal_number) {
  char line[64];
  const int length = std::snprintf(line, sizeof line, "kill %d %d\n", static_cast<int>(target), signal_number);
  const int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, static_cast<size_t>(length)) != length) {
  }
  close(fd);
}

}  // namespace

extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
  using Waitpid = pid_t (*)(pid_t, int*, int);
  static Waitpid real = reinterpret_cast<Waitpid>(dlsym(RTLD_NEXT, "waitpid"));
  const pid_t result = real(pid, status, options);
  if (watching && result > 0) {
    reaped[reaped_count % kRemembered] = result;
    reaped_count = reaped_count + 1;
    raise(SIGALRM);
  }
  return result;
}

extern "C" int kill(pid_t pid, int signal_number) {
  using Kill = int (*)(pid_t, int);
  static Kill real = reinterpret_cast<Kill>(dlsym(RTLD_NEXT, "kill"));
  if (watching && pid != 0 && was_reaped(pid < 0 ? -pid : pid)) {
    record(pid, signal_number);
    errno = ESRCH;
    return -1;
  }
  return real(pid, signal_number);
}
