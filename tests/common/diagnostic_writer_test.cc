// SPDX-License-Identifier: Apache-2.0
// The diagnostic writer against every kind of standard error a core may
// leave: a pipe with room, a full pipe, a pipe without reader, a full socket,
// no descriptor at all. It never waits, never raises SIGPIPE, and leaves the
// signal mask, the pending signals and errno as it found them.
#include "common/diagnostic_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t pipe_signals = 0;
void count_pipe_signal(int) { pipe_signals = pipe_signals + 1; }
void interrupt(int) {}

// Fills `fd` until it takes no more (bounded: a pipe or socket holds a few MiB).
void fill(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char block[4096] = {};
  for (int round = 0; round < 100000 && write(fd, block, sizeof block) > 0; ++round) {
  }
  for (int round = 0; round < 4096 && write(fd, block, 1) == 1; ++round) {
  }
  fcntl(fd, F_SETFL, flags);
}

// Counts SIGPIPE instead of ignoring it (the test runner ignores it), and
// arms an alarm that interrupts a write that would wait: a writer that waits
// fails the test instead of hanging it.
class DiagnosticWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = count_pipe_signal;
    sigaction(SIGPIPE, &action, &saved_pipe_);
    action.sa_handler = interrupt;  // no SA_RESTART: a waiting write returns EINTR
    sigaction(SIGALRM, &action, &saved_alarm_);
    sigprocmask(SIG_SETMASK, nullptr, &mask_before_);
    pipe_signals = 0;
    alarm(20);
  }
  void TearDown() override {
    alarm(0);
    sigaction(SIGALRM, &saved_alarm_, nullptr);
    sigaction(SIGPIPE, &saved_pipe_, nullptr);
    for (int fd : fds_) close(fd);
  }
  void expect_signal_state_unchanged() {
    sigset_t mask_after{};
    sigprocmask(SIG_SETMASK, nullptr, &mask_after);
    EXPECT_EQ(std::memcmp(&mask_before_, &mask_after, sizeof mask_after), 0);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_EQ(pipe_signals, 0);
  }
  int keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }

  struct sigaction saved_pipe_ {};
  struct sigaction saved_alarm_ {};
  sigset_t mask_before_{};
  std::vector<int> fds_;
};

TEST_F(DiagnosticWriterTest, EachKindOfStandardError) {
  enum Kind { kPipeWithRoom, kFullPipe, kPipeWithoutReader, kSocketWithRoom, kFullSocket, kClosed };
  struct Case {
    const char* name;
    Kind kind;
    bool written;
  };
  const Case cases[] = {
      {"pipe with room", kPipeWithRoom, true},
      {"full pipe", kFullPipe, false},
      {"pipe without reader", kPipeWithoutReader, false},
      {"socket with room", kSocketWithRoom, true},
      {"full socket", kFullSocket, false},
      {"closed descriptor", kClosed, false},
  };
  const std::string line = "fastprobe: a diagnostic\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    if (c.kind == kSocketWithRoom || c.kind == kFullSocket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    } else {
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    }
    const int reader = keep(ends[0]);
    int writer = keep(ends[1]);
    if (c.kind == kFullPipe || c.kind == kFullSocket) fill(writer);
    if (c.kind == kPipeWithoutReader) close(reader), fds_.erase(fds_.end() - 2);
    if (c.kind == kClosed) close(writer), fds_.pop_back(), writer = 1000;

    errno = ENOENT;
    EXPECT_EQ(write_diagnostic_line(writer, line.data(), line.size()), c.written);
    EXPECT_EQ(errno, ENOENT);
    expect_signal_state_unchanged();
    if (c.written) {
      char got[64] = {};
      EXPECT_EQ(read(reader, got, sizeof got), static_cast<ssize_t>(line.size()));
      EXPECT_EQ(std::string(got), line);
    }
  }
}

// A SIGPIPE that was pending before belongs to someone else: it stays.
TEST_F(DiagnosticWriterTest, AnEarlierPendingSigpipeStays) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &pipe_signal, nullptr), 0);
  ASSERT_EQ(raise(SIGPIPE), 0);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);
  keep(ends[1]);
  EXPECT_FALSE(write_diagnostic_line(ends[1], "x\n", 2));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGPIPE));
  const timespec no_wait{0, 0};
  EXPECT_EQ(sigtimedwait(&pipe_signal, nullptr, &no_wait), SIGPIPE);
  ASSERT_EQ(sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr), 0);
}

// write_diagnostic goes to descriptor 2; an over-long line is cut and still
// ends in a line feed.
TEST_F(DiagnosticWriterTest, FormatsOntoStandardErrorAndCutsLongLines) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  keep(ends[0]);
  keep(ends[1]);
  const int saved_error = keep(dup(STDERR_FILENO));
  ASSERT_EQ(dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
  write_diagnostic("%s: %d\n", "short", 42);
  const std::string long_text(3 * DIAGNOSTIC_LINE_CAPACITY, 'a');
  write_diagnostic("%s\n", long_text.c_str());
  dup2(saved_error, STDERR_FILENO);

  std::string got(2 * DIAGNOSTIC_LINE_CAPACITY, '\0');
  const ssize_t count = read(ends[0], got.data(), got.size());
  ASSERT_GT(count, 0);
  got.resize(static_cast<size_t>(count));
  EXPECT_EQ(got, "short: 42\n" + std::string(DIAGNOSTIC_LINE_CAPACITY - 2, 'a') + "\n");
}

TEST(DescribeErrorTest, SystemTextsAndUnknownNumbers) {
  EXPECT_STREQ(describe_error(EACCES).text, "Permission denied");
  EXPECT_STREQ(describe_error(ENOSPC).text, "No space left on device");
  EXPECT_STREQ(describe_error(ESHUTDOWN).text, std::strerror(ESHUTDOWN));
  EXPECT_STREQ(describe_error(99999).text, "Unknown error 99999");
}

}  // namespace
