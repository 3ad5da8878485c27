// SPDX-License-Identifier: Apache-2.0
#include "worker/worker_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

struct LogState {
  std::mutex lock;
  std::string file;  // empty: standard error
  bool syslog = false;
  bool journal = false;  // standard error goes to systemd's journal
  int fd = STDERR_FILENO;
};

LogState& state() {
  static LogState log;
  return log;
}

int open_log_file(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
}

// Never waits: a standard error that nobody reads must not stop the worker.
// SIGPIPE is ignored process-wide, so a closed reader gives EPIPE here.
void write_without_waiting(int fd, const std::string& line) {
  pollfd ready{fd, POLLOUT, 0};
  if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return;
  if (write(fd, line.data(), line.size()) < 0) {
  }
}

// systemd names the journal stream it connects in JOURNAL_STREAM
// ("DEVICE:INODE"); standard error is that stream unless redirected since.
bool standard_error_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat status {};
  if (stream == nullptr || fstat(STDERR_FILENO, &status) != 0) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  return device == status.st_dev && inode == status.st_ino;
}

}  // namespace

void open_worker_log(const std::string& log_file, bool use_syslog) {
  LogState& log = state();
  std::lock_guard<std::mutex> guard(log.lock);
  log.syslog = use_syslog;
  log.file = use_syslog ? "" : log_file;
  if (use_syslog) {
    openlog("fastprobe-worker", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    return;
  }
  if (!log.file.empty()) {
    const int fd = open_log_file(log.file);
    if (fd >= 0) log.fd = fd;
  }
  log.journal = log.file.empty() && standard_error_is_journal();
}

bool reopen_worker_log() {
  LogState& log = state();
  std::lock_guard<std::mutex> guard(log.lock);
  if (log.syslog || log.file.empty()) return true;
  const int fd = open_log_file(log.file);
  if (fd < 0) return false;
  if (log.fd != STDERR_FILENO) close(log.fd);
  log.fd = fd;
  return true;
}

void log_line(const std::string& text) {
  LogState& log = state();
  std::lock_guard<std::mutex> guard(log.lock);
  if (log.syslog) {
    syslog(LOG_NOTICE, "%s", text.c_str());
    return;
  }
  if (log.journal) {
    // The journal stamps and names every line itself.
    write_without_waiting(log.fd, text + "\n");
    return;
  }
  char stamp[32] = "";
  const time_t now = time(nullptr);
  struct tm utc {};
  if (gmtime_r(&now, &utc) != nullptr) strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  write_without_waiting(log.fd, std::string(stamp) + " fastprobe-worker[" +
                                    std::to_string(getpid()) + "]: " + text + "\n");
}
