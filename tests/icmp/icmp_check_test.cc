// SPDX-License-Identifier: Apache-2.0
#include "icmp/icmp_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "icmp/echo_request.h"
#include "icmp/icmp_run.h"
#include "icmp/kept_sockets.h"
#include "icmp/probe_schedule.h"
#include "icmp/run_marks.h"
#include "icmp/wire_test_support.h"

namespace {

struct SignalState {
  sighandler_t handlers[4];
  sigset_t mask;
};

SignalState signal_state() {
  SignalState state{};
  for (int i = 0; i < 4; ++i) {
    struct sigaction action {};
    sigaction(RUN_SIGNALS[i], nullptr, &action);
    state.handlers[i] = action.sa_handler;
  }
  sigprocmask(SIG_BLOCK, nullptr, &state.mask);
  return state;
}

void expect_same_signal_state(const SignalState& before, const SignalState& after) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(before.handlers[i], after.handlers[i]) << strsignal(RUN_SIGNALS[i]);
  for (int signal_number : RUN_SIGNALS)
    EXPECT_EQ(sigismember(&before.mask, signal_number), sigismember(&after.mask, signal_number))
        << strsignal(signal_number);
  EXPECT_EQ(alarm(0), 0u) << "an alarm of the run is still pending";
}


// Every round-trip figure "<digits>.<3 digits>ms" becomes "#ms", so the
// output's shape can be compared exactly.
std::string mask_milliseconds(const std::string& text) {
  std::string masked;
  size_t i = 0;
  auto digit = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  while (i < text.size()) {
    size_t j = i;
    while (digit(j)) ++j;
    if (j > i && j + 6 <= text.size() && text[j] == '.' && digit(j + 1) && digit(j + 2) && digit(j + 3) &&
        text.compare(j + 4, 2, "ms") == 0) {
      masked += "#ms";
      i = j + 6;
    } else if (j > i) {
      masked.append(text, i, j - i);
      i = j;
    } else {
      masked += text[i++];
    }
  }
  return masked;
}

// The built-in path is for the check_icmp program itself: the command's first
// word must end in "/check_icmp"; a wrapper that mentions it elsewhere is not.
TEST(BuiltinIcmpCheck, NamesTheCheckIcmpProgram) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/usr/lib/check_icmp -H 1.2.3.4\n", true},
      {"/usr/lib/check_icmp\n", true},
      {"/usr/lib/check_icmp", true},
      {"/check_icmp\t-H x", true},
      {"  /x/check_icmp -H x", true},
      {"check_icmp -H x", false},
      {"check_by_ssh -C '/x/check_icmp -H x'", false},
      {"sudo /x/check_icmp -H x", false},
      {"echo see /check_icmp", false},
      {"/x/check_icmp2 -H x", false},
      {"/x/not_check_icmp -H x", false},
      {"/x/check_icmp;true", false},
      {"", false},
      {" \n", false},
  };
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(names_check_icmp_program(command.c_str()), expected) << '"' << command << '"';
  }
}

TEST(BuiltinIcmpCheck, LoopbackAnswersOkAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "raw ICMP sockets need root";
  const SignalState before = signal_state();
  const RunOutcome outcome = check({"-H", "127.0.0.1", "-i", "10"});
  expect_same_signal_state(before, signal_state());
  EXPECT_EQ(outcome.code, 0) << outcome.output;
  EXPECT_EQ(mask_milliseconds(outcome.output),
            "OK - 127.0.0.1: rta #ms, lost 0%|rta=#ms;200.000;500.000;0; pl=0%;40;80;; rtmax=#ms;;;; "
            "rtmin=#ms;;;; \n");
}

TEST(BuiltinIcmpCheck, TwoTargetsAndASecondRunAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "raw ICMP sockets need root";
  const RunOutcome first = check({"127.0.0.1", "127.0.0.2", "-n", "3", "-i", "5", "-w", "1000,50%"});
  EXPECT_EQ(first.code, 0) << first.output;
  EXPECT_NE(first.output.find("127.0.0.1: rta "), std::string::npos) << first.output;
  EXPECT_NE(first.output.find(" :: 127.0.0.2: rta "), std::string::npos) << first.output;
  // -w above -c is lowered to the critical limits before probing.
  EXPECT_NE(first.output.find("127.0.0.1rta="), std::string::npos) << first.output;
  EXPECT_NE(first.output.find(";500.000;500.000;0; 127.0.0.1pl=0%;50;80;;"), std::string::npos) << first.output;

  const RunOutcome second = check({"127.0.0.1"});
  EXPECT_EQ(second.code, 0) << second.output;
  EXPECT_EQ(second.output.rfind("OK - 127.0.0.1: rta ", 0), 0u) << second.output;
}

// With -i 0 -I 0 every request leaves before the first reply is read: 2000
// replies, and as many copies of the requests themselves on the local host,
// wait in the socket's queue. None may be dropped there, or the run reports
// loss on a host that answered everything (and waits for its time-out).
TEST(BuiltinIcmpCheck, BackToBackRequestsLoseNoReplyAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "raw ICMP sockets need root";
  std::vector<std::string> words{"-n", "20", "-i", "0", "-I", "0", "-t", "3"};
  for (int host = 1; host <= 100; ++host) words.push_back("127.0.0." + std::to_string(host));
  const RunOutcome outcome = check(words);
  EXPECT_EQ(outcome.code, 0) << outcome.output;
  int lossless = 0;
  for (size_t at = outcome.output.find(", lost 0% "); at != std::string::npos;
       at = outcome.output.find(", lost 0% ", at + 1))
    ++lossless;
  int lossless_last = outcome.output.find(", lost 0%|") != std::string::npos ? 1 : 0;
  EXPECT_EQ(lossless + lossless_last, 100) << outcome.output;
}

TEST(BuiltinIcmpCheck, NoRequestsWithZeroPackets) {
  const SignalState before = signal_state();
  const RunOutcome outcome = check({"-n", "0", "127.0.0.1"});
  expect_same_signal_state(before, signal_state());
  EXPECT_EQ(outcome.code, 2);
  EXPECT_EQ(outcome.output.rfind("CRITICAL - 127.0.0.1: rta nan, lost 100%|", 0), 0u) << outcome.output;
}

// The body of the entry on a socket that failed to open.
struct Command {
  int argc;
  char** argv;
};

TEST(BuiltinIcmpCheck, BogusSocketEndsTheRunAtTheFirstSend) {
  ArgumentVector vector({"/opt/probe/check_icmp", "127.0.0.1"});
  static Command command;
  command = Command{vector.argc(), vector.argv()};
  const SignalState before = signal_state();
  const RunOutcome outcome = run_inside(
      [](void*) {
        prepare_icmp_run(command.argc, command.argv);
        run_probes(command.argc);
      },
      nullptr, -1);
  expect_same_signal_state(before, signal_state());
  EXPECT_EQ(outcome.code, 3);
  EXPECT_EQ(outcome.output, "Attempt to send on bogus socket");
}

// No memory for the target table: the run ends with a message that says so,
// and no run signal stays blocked by the allocation's guard.
TEST(BuiltinIcmpCheck, TargetTableWithoutMemory) {
  EXPECT_EQ(program_output(std::string(TEST_PROGRAMS_DIR) + "/target_table_without_memory"),
            "calloc(3, 8) failed for the target table\ncode 3, run signals open\n");
}

constexpr int kNoNamespace = 77;

// In a network namespace of the calling process's own: loopback up, and the
// kernel answering no echo request, so only what a test sends answers.
bool enter_silent_loopback() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  request.ifr_flags = IFF_UP;
  const bool up = sock >= 0 && ioctl(sock, SIOCSIFFLAGS, &request) == 0;
  if (sock >= 0) close(sock);
  const int knob = open("/proc/sys/net/ipv4/icmp_echo_ignore_all", O_WRONLY | O_CLOEXEC);
  const bool silent = knob >= 0 && write(knob, "1", 1) == 1;
  if (knob >= 0) close(knob);
  return up && silent;
}

// Sends an echo reply from the local host to itself carrying the run's
// identifier and nonce and `sequence`, and waits (bounded) until a socket of
// our own has it queued: every raw ICMP socket of the namespace has it then.
bool queue_echo_reply(uint16_t id, uint16_t sequence, uint32_t nonce) {
  const int listener = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  const int sender = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  std::vector<uint8_t> message = echo_reply_message(id, sequence, 0, 0, 64, nonce);
  const uint16_t sum = htons(icmp_checksum(message.data(), message.size()));
  std::memcpy(message.data() + 2, &sum, 2);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool queued = listener >= 0 && sender >= 0 &&
                sendto(sender, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&local),
                       sizeof local) == static_cast<ssize_t>(message.size());
  pollfd readable{listener, POLLIN, 0};
  queued = queued && poll(&readable, 1, 5000) == 1;
  if (listener >= 0) close(listener);
  if (sender >= 0) close(sender);
  return queued;
}

// A reply that arrives on the kept socket between two runs, carrying what
// would be the second run's first sequence number, counts for nothing there:
// the run drains its socket before its first request. The host itself never
// answers, so a counted reply would show as an answered host.
TEST(BuiltinIcmpCheck, LateReplyQueuedBetweenRunsCountsForNothingAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "raw ICMP sockets need root";
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    // Sockets an earlier test kept belong to the old namespace.
    drop_kept_socket(AF_INET);
    drop_kept_socket(AF_INET6);
    if (!enter_silent_loopback()) _exit(kNoNamespace);
    const std::vector<std::string> words{"-n", "1", "-w", "40,40%", "-c", "50,80%", "127.0.0.1"};
    const RunOutcome first = check(words);
    const uint16_t second_base = block_start(icmp_run.sequence_base, 1);
    const bool queued = queue_echo_reply(icmp_run.icmp_id, second_base, icmp_run.nonce);
    const RunOutcome second = check(words);
    const std::string text = first.output + (queued ? "queued\n" : "not queued\n") + second.output;
    (void)!write(fds[1], text.data(), text.size());
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char chunk[4096];
  pollfd readable{fds[0], POLLIN, 0};
  for (int round = 0; round < 100; ++round) {
    if (poll(&readable, 1, 100) <= 0) continue;
    const ssize_t got = read(fds[0], chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  pid_t reaped = 0;
  for (int round = 0; round < 1000 && reaped == 0; ++round) {
    reaped = waitpid(child, &status, WNOHANG);
    if (reaped == 0) usleep(10000);
  }
  if (reaped == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child did not end in time";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace)
    GTEST_SKIP() << "needs a private network namespace with a silent loopback";
  const std::string lost =
      "CRITICAL - 127.0.0.1: rta nan, lost 100%|rta=0.000ms;40.000;50.000;0; pl=100%;40;80;; "
      "rtmax=0.000ms;;;; rtmin=0.000ms;;;; \n";
  EXPECT_EQ(text, lost + "queued\n" + lost);
}

// Closes every raw socket of the process behind the check's back.
int close_raw_sockets() {
  int closed = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_RAW) {
      close(fd);
      ++closed;
    }
  }
  return closed;
}

// A kept socket that breaks (here: closed under the check) fails the run that
// finds it so, and the next run opens a new one.
TEST(BuiltinIcmpCheck, BrokenKeptSocketIsOpenedAfreshByTheNextRunAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "raw ICMP sockets need root";
  const std::vector<std::string> words{"-n", "1", "-i", "1", "127.0.0.1"};
  EXPECT_EQ(check(words).code, 0);
  ASSERT_GE(close_raw_sockets(), 1);
  const RunOutcome broken = check(words);
  EXPECT_NE(broken.code, 0) << broken.output;
  const RunOutcome next = check(words);
  EXPECT_EQ(next.code, 0) << next.output;
  EXPECT_EQ(next.output.rfind("OK - 127.0.0.1: rta ", 0), 0u) << next.output;
}

}  // namespace
