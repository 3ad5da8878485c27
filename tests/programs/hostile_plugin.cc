// SPDX-License-Identifier: Apache-2.0
// A plugin that misbehaves on purpose, one way per mode, so the reliability
// tests can show the executor survives each of them:
//
//   hostile_plugin flood BYTES           write BYTES of output, die of SIGPIPE if cut off
//   hostile_plugin flood_nopipe BYTES    the same with SIGPIPE ignored; exit 4 on EPIPE
//   hostile_plugin binary                output without a line end, with NUL and CR bytes
//   hostile_plugin leading_nul           output that starts with a NUL byte
//   hostile_plugin close_early SEC CODE  print a line, close stdout/stderr, run SEC, exit CODE
//   hostile_plugin children PIDFILE N    fork N children that stay in the group, all sleep
//   hostile_plugin daemon PIDFILE        start a daemon in a new session holding the pipe, exit 0
//   hostile_plugin ignore_term PIDFILE   ignore SIGTERM and sleep
//   hostile_plugin leave_group PIDFILE   move into the parent's process group and sleep
//   hostile_plugin signal SIG            end by signal SIG (default disposition)
//   hostile_plugin fork_heavy PIDFILE    fork without pause until killed (bounded in count)
//   hostile_plugin record_signal FILE    sleep; write the number of a signal received to FILE
//   hostile_plugin identity              print real/effective/saved ids, open descriptors,
//                                        and whether root can be regained
//
// PIDFILE receives one pid per line of every process the mode leaves behind,
// so a test can check they are gone and kill the rest by pid.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr unsigned kLongSleep = 120;

void append_pid(const char* path, pid_t pid) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[32];
  int n = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(pid));
  (void)!write(fd, line, static_cast<size_t>(n));
  close(fd);
}

void sleep_long() {
  for (unsigned left = kLongSleep; left > 0;) left = sleep(left);
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int flood(long long bytes, bool ignore_pipe) {
  if (ignore_pipe) signal(SIGPIPE, SIG_IGN);
  static char block[65536];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = (i % 64 == 63) ? '\n' : 'x';
  while (bytes > 0) {
    size_t chunk = bytes < static_cast<long long>(sizeof block) ? static_cast<size_t>(bytes) : sizeof block;
    if (!write_all(1, block, chunk)) return 4;
    bytes -= static_cast<long long>(chunk);
  }
  return 0;
}

int binary() {
  static const char text[] = "abc\rdef\tghi\0hidden after NUL";
  write_all(1, text, sizeof text - 1);
  return 1;
}

int leading_nul() {
  static const char text[] = "\0text behind a NUL\n";
  write_all(1, text, sizeof text - 1);
  return 0;
}

int close_early(unsigned seconds, int code) {
  write_all(1, "closing early\n", 14);
  close(1);
  close(2);
  while (seconds > 0) seconds = sleep(seconds);
  return code;
}

int children(const char* pid_file, int count) {
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      sleep_long();
      _exit(0);
    }
    if (pid > 0) append_pid(pid_file, pid);
  }
  append_pid(pid_file, getpid());
  write_all(1, "children started\n", 17);
  sleep_long();
  return 0;
}

int daemon_mode(const char* pid_file) {
  pid_t first = fork();
  if (first == 0) {
    setsid();
    pid_t second = fork();
    if (second == 0) {
      append_pid(pid_file, getpid());
      sleep_long();  // holds the output pipe all along
      _exit(0);
    }
    _exit(0);
  }
  waitpid(first, nullptr, 0);
  // The daemon writes its pid before the plugin returns, so a test that reads
  // the file after the result exists always finds it.
  // Bounded in time, not in rounds: on a crowded machine a round may take far
  // longer than its millisecond, and the time-out must still come after.
  timespec start{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (now = start; now.tv_sec - start.tv_sec < 5; clock_gettime(CLOCK_MONOTONIC, &now)) {
    struct stat info;
    if (stat(pid_file, &info) == 0 && info.st_size > 0) break;
    usleep(1000);
  }
  write_all(1, "daemon started\n", 15);
  return 0;
}

int ignore_term(const char* pid_file) {
  signal(SIGTERM, SIG_IGN);
  append_pid(pid_file, getpid());
  write_all(1, "ignoring SIGTERM\n", 17);
  sleep_long();
  return 0;
}

int leave_group(const char* pid_file) {
  // Join the executor's group: a kill of the plugin's own group then reaches
  // nobody.
  if (setpgid(0, getpgid(getppid())) != 0) return 5;
  append_pid(pid_file, getpid());
  write_all(1, "left my group\n", 14);
  sleep_long();
  return 0;
}

int end_by_signal(int signal_number) {
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
  // Signals whose default is to ignore (or to stop, once continued) end here.
  char line[64];
  int n = std::snprintf(line, sizeof line, "survived %d\n", signal_number);
  write_all(1, line, static_cast<size_t>(n));
  return 0;
}

int fork_heavy(const char* pid_file) {
  append_pid(pid_file, getpid());
  // Every process forks as fast as it can; the total (about 1900 processes)
  // is bounded so a broken time-out cannot take the machine, or the tests
  // running beside this one, down with it.
  constexpr int kMaxChildrenEach = 12;
  constexpr int kMaxDepth = 2;
  int depth = 0;
  for (int made = 0; made < kMaxChildrenEach;) {
    pid_t pid = fork();
    if (pid == 0) {
      if (++depth > kMaxDepth) {
        sleep_long();
        _exit(0);
      }
      made = 0;
      continue;
    }
    if (pid > 0) ++made;
    else usleep(1000);
  }
  // Then churn: short-lived children forever.
  for (;;) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid > 0) waitpid(pid, nullptr, 0);
    else usleep(1000);
  }
}

volatile sig_atomic_t received_signal = 0;
void remember_signal(int signal_number) { received_signal = signal_number; }

int record_signal(const char* file) {
  struct sigaction action = {};
  action.sa_handler = remember_signal;
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGALRM}) sigaction(s, &action, nullptr);
  append_pid(file, getpid());
  write_all(1, "waiting for a signal\n", 21);
  for (unsigned i = 0; i < kLongSleep * 10 && received_signal == 0; ++i) usleep(100000);
  char line[32];
  int n = std::snprintf(line, sizeof line, "signal %d\n", static_cast<int>(received_signal));
  int fd = open(file, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    write_all(fd, line, static_cast<size_t>(n));
    close(fd);
  }
  return 0;
}

int identity() {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  getresuid(&ruid, &euid, &suid);
  getresgid(&rgid, &egid, &sgid);
  std::printf("uid=%u,%u,%u gid=%u,%u,%u", ruid, euid, suid, rgid, egid, sgid);
  errno = 0;
  int regained = setuid(0) == 0 || seteuid(0) == 0 || setreuid(0, 0) == 0;
  std::printf(" root=%s fds=", regained ? "regained" : "refused");
  DIR* dir = opendir("/proc/self/fd");
  int own = dir ? dirfd(dir) : -1;
  for (dirent* entry; dir && (entry = readdir(dir));) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    char link[300], target[256];
    std::snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
    ssize_t n = readlink(link, target, sizeof target - 1);
    target[n < 0 ? 0 : n] = '\0';
    // Pipe and socket inode numbers differ per run; keep only their kind.
    if (char* bracket = std::strchr(target, '[')) *bracket = '\0';
    std::printf("%s:%s;", entry->d_name, target);
  }
  if (dir) closedir(dir);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const char* mode = argv[1];
  const char* arg = argc > 2 ? argv[2] : "";
  if (!std::strcmp(mode, "flood")) return flood(std::atoll(arg), false);
  if (!std::strcmp(mode, "flood_nopipe")) return flood(std::atoll(arg), true);
  if (!std::strcmp(mode, "binary")) return binary();
  if (!std::strcmp(mode, "leading_nul")) return leading_nul();
  if (!std::strcmp(mode, "close_early"))
    return close_early(static_cast<unsigned>(std::atoi(arg)), argc > 3 ? std::atoi(argv[3]) : 0);
  if (!std::strcmp(mode, "children")) return children(arg, argc > 3 ? std::atoi(argv[3]) : 4);
  if (!std::strcmp(mode, "daemon")) return daemon_mode(arg);
  if (!std::strcmp(mode, "ignore_term")) return ignore_term(arg);
  if (!std::strcmp(mode, "leave_group")) return leave_group(arg);
  if (!std::strcmp(mode, "signal")) return end_by_signal(std::atoi(arg));
  if (!std::strcmp(mode, "fork_heavy")) return fork_heavy(arg);
  if (!std::strcmp(mode, "record_signal")) return record_signal(arg);
  if (!std::strcmp(mode, "identity")) return identity();
  return 64;
}
