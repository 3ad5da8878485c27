// SPDX-License-Identifier: Apache-2.0
#include "common/diagnostic_writer.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace {

// Writable now: not full, and a reader is still there (POLLERR means none).
bool writable_now(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  if (poll(&ready, 1, 0) != 1) return false;
  return (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && (ready.revents & POLLOUT) != 0;
}

// One write with SIGPIPE held. If the reader went away after the poll, the
// write raises SIGPIPE; it is taken from the pending set before the mask is
// restored, unless one was pending already (that one belongs to someone else).
bool write_without_sigpipe(int fd, const char* line, size_t length) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t saved_mask;
  sigprocmask(SIG_BLOCK, &pipe_signal, &saved_mask);
  sigset_t pending;
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

  const ssize_t written = write(fd, line, length);
  if (written < 0 && errno == EPIPE && !already_pending) {
    const timespec no_wait{0, 0};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  return written >= 0 && static_cast<size_t>(written) == length;
}

}  // namespace

bool write_diagnostic_line(int fd, const char* line, size_t length) {
  const int saved_errno = errno;
  bool complete = false;
  // A socket says itself whether it has room, and MSG_NOSIGNAL keeps SIGPIPE away.
  const ssize_t sent = send(fd, line, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0) {
    complete = static_cast<size_t>(sent) == length;
  } else if (errno == ENOTSOCK && writable_now(fd)) {
    // A pipe with room for one page takes a line of up to a page without
    // waiting. Another writer filling it between poll and write could still
    // make this wait; the core is the only other party on that pipe.
    complete = write_without_sigpipe(fd, line, length);
  }
  errno = saved_errno;
  return complete;
}

void write_diagnostic(const char* format, ...) {
  char line[DIAGNOSTIC_LINE_CAPACITY];
  va_list arguments;
  va_start(arguments, format);
  const int formatted = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (formatted <= 0) return;
  size_t length = static_cast<size_t>(formatted);
  if (length >= sizeof line) {
    length = sizeof line - 1;
    line[length - 1] = '\n';
  }
  write_diagnostic_line(STDERR_FILENO, line, length);
}

ErrorText describe_error(int error) {
  ErrorText described{};
  const char* text = strerrordesc_np(error);
  if (text != nullptr) {
    std::snprintf(described.text, sizeof described.text, "%s", text);
  } else {
    std::snprintf(described.text, sizeof described.text, "Unknown error %d", error);
  }
  return described;
}
