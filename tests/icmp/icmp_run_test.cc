// SPDX-License-Identifier: Apache-2.0
#include "icmp/icmp_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "icmp/report.h"
#include "run_support.h"
#include "runner/signal_dispatcher.h"

namespace {

const char kOneTargetReport[] =
    "OK - 10.0.0.1: rta 1.000ms, lost 0%|rta=1.000ms;200.000;500.000;0; pl=0%;40;80;; "
    "rtmax=1.500ms;;;; rtmin=0.500ms;;;; \n";

volatile sig_atomic_t executor_seen[NSIG];

// Stands in for the executor's own actions on its signals.
void executor_handler(int signal_number) {
  executor_seen[signal_number] = executor_seen[signal_number] + 1;
}

struct SignalDispositions {
  struct sigaction actions[EXECUTOR_SIGNAL_COUNT];
};

SignalDispositions dispositions_now() {
  SignalDispositions now{};
  for (size_t i = 0; i < EXECUTOR_SIGNAL_COUNT; ++i) sigaction(EXECUTOR_SIGNALS[i], nullptr, &now.actions[i]);
  return now;
}

void expect_same_dispositions(const SignalDispositions& before, const SignalDispositions& after) {
  for (size_t i = 0; i < EXECUTOR_SIGNAL_COUNT; ++i) {
    EXPECT_EQ(after.actions[i].sa_handler, before.actions[i].sa_handler) << strsignal(EXECUTOR_SIGNALS[i]);
    EXPECT_EQ(after.actions[i].sa_flags, before.actions[i].sa_flags) << strsignal(EXECUTOR_SIGNALS[i]);
  }
}

// The executor's signal dispatcher with stand-in actions, as the executor
// installs it once; the test process's own actions come back afterwards,
// also when a check fails.
class RunEnd : public testing::Test {
 protected:
  void SetUp() override {
    alarm(0);
    sigprocmask(SIG_BLOCK, nullptr, &original_mask_);
    const SignalAction stand_ins[EXECUTOR_SIGNAL_COUNT] = {
        executor_handler, executor_handler, executor_handler, executor_handler, executor_handler};
    install_signal_dispatcher(stand_ins);
    for (const int signal_number : EXECUTOR_SIGNALS) executor_seen[signal_number] = 0;
    dispatcher_ = dispositions_now();
  }

  void TearDown() override {
    alarm(0);
    install_signal_dispatcher();
    sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
  }

  // What must hold after every run, whichever way it ended.
  void expect_executor_state_back() {
    expect_same_dispositions(dispatcher_, dispositions_now());
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    for (const int signal_number : EXECUTOR_SIGNALS) {
      EXPECT_FALSE(sigismember(&mask, signal_number)) << "signal " << signal_number << " blocked";
    }
    EXPECT_EQ(alarm(0), 0u) << "an alarm of the run is still pending";
    EXPECT_EQ(icmp_run.return_point_armed, 0);
    EXPECT_EQ(icmp_run.taking_signals, 0);
    EXPECT_EQ(icmp_run.target_head, nullptr);
    EXPECT_EQ(icmp_run.target_table, nullptr);
  }

  static void expect_closed(int fd) {
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
  }

  // Waits (bounded) for the executor's handler to see `signal_number`.
  static bool executor_saw(int signal_number, int within_ms) {
    for (int waited = 0; waited < within_ms && executor_seen[signal_number] == 0; waited += 10) {
      poll(nullptr, 0, 10);
    }
    return executor_seen[signal_number] > 0;
  }

  SignalDispositions dispatcher_{};

 private:
  sigset_t original_mask_{};
};

// How a scene's run is ended from inside: a run signal raised from a nested
// call (0 for a direct call of the report from there).
struct EndScene {
  int signal_number;
  void (*run_handler)(int);
  int went_on;  // set when control came back into the body: must stay 0
};

void add_answering_target() {
  add_target_ip("10.0.0.1", inet_addr("10.0.0.1"));
  ProbeTarget* target = icmp_run.target_tail;
  target->sent = 5;
  target->received = 5;
  target->rtt_sum = 5000;
  target->rtmax = 1500;
  target->rtmin = 500;
}

[[gnu::noinline]] void end_from_depth(int depth, int signal_number) {
  if (depth > 0) {
    end_from_depth(depth - 1, signal_number);
    return;
  }
  if (signal_number == 0) evaluate_and_report(0);
  raise(signal_number);
}

void end_scene_body(void* context) {
  auto* scene = static_cast<EndScene*>(context);
  add_answering_target();
  take_run_signals(scene->run_handler);
  arm_run_timer(30000000);  // the run's time-out, which the end must cancel
  end_from_depth(3, scene->signal_number);
  scene->went_on = 1;
}

// A report started by one run signal while the other three and the same one
// arrive: all must wait, and reach the executor only after the run. Raised on
// the first entry only, so a fault that lets them back in shows as a second
// report instead of an endless chain of them.
volatile sig_atomic_t report_entries = 0;
void report_amid_more_signals(int signal_number) {
  report_entries = report_entries + 1;
  if (report_entries == 1) {
    for (int other : RUN_SIGNALS) raise(other);
  }
  evaluate_and_report(signal_number);
}

void fatal_in_handler(int) { append_output(1, "fatal from a handler"); }

TEST_F(RunEnd, ReportFromInsideEachRunSignalOrCalledDirectly) {
  for (int signal_number : {SIGALRM, SIGTERM, SIGINT, SIGHUP, 0}) {
    SCOPED_TRACE(signal_number == 0 ? std::string("direct call") : strsignal(signal_number));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    EndScene scene{signal_number, evaluate_and_report, 0};
    const RunResult outcome = run_body(end_scene_body, &scene, fds[0]);
    close(fds[1]);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.output, kOneTargetReport);
    EXPECT_EQ(scene.went_on, 0);
    expect_closed(fds[0]);
    expect_executor_state_back();
    for (int other : EXECUTOR_SIGNALS) EXPECT_EQ(executor_seen[other], 0);
  }
}

TEST_F(RunEnd, SignalsDuringTheReportWaitForTheExecutor) {
  report_entries = 0;
  EndScene scene{SIGALRM, report_amid_more_signals, 0};
  const RunResult outcome = run_body(end_scene_body, &scene);
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.output, kOneTargetReport);  // exactly one report
  EXPECT_EQ(report_entries, 1);
  expect_executor_state_back();
  for (int signal_number : RUN_SIGNALS) {
    EXPECT_EQ(executor_seen[signal_number], 1) << strsignal(signal_number);
  }
}

// The run takes its signals without touching a disposition: before its
// probing they act as the executor's, and the run goes on; while it probes
// the dispositions are still the dispatcher's, and a run signal reports.
TEST_F(RunEnd, ProbingTakesTheSignalsWithoutChangingADisposition) {
  struct Scene {
    SignalDispositions before;
    SignalDispositions probing;
    int went_on;
    static void body(void* context) {
      auto* scene = static_cast<Scene*>(context);
      add_answering_target();
      for (const int signal_number : EXECUTOR_SIGNALS) raise(signal_number);
      scene->before = dispositions_now();
      take_run_signals(evaluate_and_report);
      scene->probing = dispositions_now();
      end_from_depth(2, SIGHUP);
      scene->went_on = 1;
    }
  };
  Scene scene{};
  const RunResult outcome = run_body(Scene::body, &scene);
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.output, kOneTargetReport);
  EXPECT_EQ(scene.went_on, 0);
  for (const int signal_number : EXECUTOR_SIGNALS) {
    EXPECT_EQ(executor_seen[signal_number], 1) << strsignal(signal_number);
  }
  expect_same_dispositions(dispatcher_, scene.before);
  expect_same_dispositions(dispatcher_, scene.probing);
  expect_executor_state_back();
}

TEST_F(RunEnd, FatalMessageFromInsideAHandlerAfterPartialText) {
  struct Scene {
    static void body(void* context) {
      add_answering_target();
      append_output(0, "CRITICAL - 10.0.0.1: rta ");
      take_run_signals(fatal_in_handler);
      end_from_depth(2, SIGTERM);
      *static_cast<int*>(context) = 1;
    }
  };
  int went_on = 0;
  const RunResult outcome = run_body(Scene::body, &went_on);
  EXPECT_EQ(outcome.code, 3);
  EXPECT_EQ(outcome.output, "CRITICAL - 10.0.0.1: rta fatal from a handler");
  EXPECT_EQ(went_on, 0);
  expect_executor_state_back();
}

TEST_F(RunEnd, FatalMessageFromDepthWithoutHandlers) {
  struct Scene {
    [[gnu::noinline]] static void deep(int depth) {
      if (depth > 0) return deep(depth - 1);
      append_output(1, "received packet too short for ICMP (%d bytes, expected %d) from %s\n", 27,
                    84, "203.0.113.5");
    }
    static void body(void*) {
      add_answering_target();
      append_output(0, "OK - 10.0.0.1");
      deep(4);
    }
  };
  const RunResult outcome = run_body(Scene::body, nullptr);
  EXPECT_EQ(outcome.code, 3);
  EXPECT_EQ(outcome.output,
            "OK - 10.0.0.1received packet too short for ICMP (27 bytes, expected 84) from "
            "203.0.113.5\n");
  expect_executor_state_back();
}

TEST_F(RunEnd, BodyThatReturnsEndsTheRunWithUnknown) {
  struct Scene {
    static void body(void*) {
      add_answering_target();
      take_run_signals(evaluate_and_report);
      arm_run_timer(30000000);
    }
  };
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const RunResult outcome = run_body(Scene::body, nullptr, fds[0]);
  close(fds[1]);
  EXPECT_EQ(outcome.code, 3);
  EXPECT_EQ(outcome.output, "");
  expect_closed(fds[0]);
  expect_executor_state_back();
}

// The run's time-out ends the run through its own alarm; afterwards a second
// run works and the executor's next plugin time-out fires as usual.
TEST_F(RunEnd, TimeOutEndsTheRunAndTheExecutorsNextTimeOutStillFires) {
  struct Scene {
    static void body(void* context) {
      add_answering_target();
      take_run_signals(evaluate_and_report);
      arm_run_timer(1000000);
      for (int i = 0; i < 60; ++i) poll(nullptr, 0, 50);  // bounded: 3 s
      *static_cast<int*>(context) = 1;
    }
  };
  int timed_out_late = 0;
  const RunResult outcome = run_body(Scene::body, &timed_out_late);
  EXPECT_EQ(timed_out_late, 0);
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.output, kOneTargetReport);
  expect_executor_state_back();
  EXPECT_EQ(executor_seen[SIGALRM], 0);

  const RunResult second = report(ReportScene{{{.name = "10.0.0.9", .address = "10.0.0.9", .sent = 1}}});
  EXPECT_EQ(second.code, 2);
  EXPECT_EQ(second.output.rfind("CRITICAL - 10.0.0.9: rta nan, lost 100%|", 0), 0u) << second.output;
  expect_executor_state_back();

  alarm(1);
  EXPECT_TRUE(executor_saw(SIGALRM, 3000));
}

// Everything of the run record a body could read before setting it itself.
std::string run_record_text() {
  const IcmpRun& r = icmp_run;
  char text[512];
  std::snprintf(text, sizeof text,
                "warn=%u/%u crit=%u/%u packets=%u intervals=%u/%u backoff=%g/%g timeout=%u "
                "sizes=%u/%u ttl=%u family=%d alive=%d bound=%d id=%u socks=%d/%d deadline=%llu "
                "targets=%u down=%u sent=%u replies=%u errors=%u state=%d code=%d head=%p "
                "tail=%p table=%p hosts=%p/%d",
                r.warn.pl, r.warn.rta, r.crit.pl, r.crit.rta, r.packets, r.packet_interval,
                r.target_interval, r.packet_backoff, r.target_backoff, r.timeout, r.packet_size,
                r.packet_size6, r.ttl, r.name_family, r.min_hosts_alive, r.source_bound, r.icmp_id,
                r.sock, r.sock6, static_cast<unsigned long long>(r.deadline), r.target_count,
                r.targets_down, r.requests_sent, r.replies_received, r.icmp_errors_received,
                r.overall_state, r.return_code, static_cast<void*>(r.target_head),
                static_cast<void*>(r.target_tail), static_cast<void*>(r.target_table),
                static_cast<const void*>(r.host_texts), r.host_text_count);
  return text;
}

void note_run_record(void* context) { *static_cast<std::string*>(context) = run_record_text(); }

// Sets every setting and counter away from its default, as options, a
// back-off and probing would, then ends the run with a report.
void change_every_setting(void*) {
  IcmpRun& r = icmp_run;
  r.warn = Threshold{7, 1234};
  r.crit = Threshold{9, 5678};
  r.packets = 17;
  r.packet_interval = 12345;
  r.target_interval = 678;
  r.packet_backoff = 3.5f;
  r.target_backoff = 4.5f;
  r.timeout = 99;
  r.packet_size = 1000;
  r.packet_size6 = 2000;
  r.ttl = 3;
  r.name_family = AF_INET6;
  r.min_hosts_alive = 4;
  r.source_bound = true;
  r.icmp_id = 4242;
  r.deadline = 777;
  r.requests_sent = 11;
  r.replies_received = 12;
  r.icmp_errors_received = 13;
  r.overall_state = 2;
  add_answering_target();
  evaluate_and_report(0);
}

// Two different bodies in a row: the second finds the record as a run that
// follows no other does, whatever the first set.
TEST(RunDefaults, ABodyFindsNothingOfTheBodyBefore) {
  std::string alone;
  run_body(note_run_record, &alone);
  run_body(change_every_setting, nullptr);
  std::string after_another;
  run_body(note_run_record, &after_another);
  EXPECT_EQ(after_another, alone);
  EXPECT_NE(alone.find("packets=5 intervals=80000/0 "), std::string::npos) << alone;
}

struct AppendCase {
  const char* piece;
  const char* text_after;
};

// Appends the pieces one by one and records the text after each.
struct AppendScene {
  const AppendCase* cases;
  size_t count;
  char seen[8][32];
};

void append_pieces(void* context) {
  auto* scene = static_cast<AppendScene*>(context);
  for (size_t i = 0; i < scene->count; ++i) {
    append_output(0, "%s", scene->cases[i].piece);
    std::snprintf(scene->seen[i], sizeof scene->seen[i], "%s", icmp_run.output_start);
  }
}

TEST(AppendOutput, CutsAtCapacityLessTwoAndNeverWritesPastTheBuffer) {
  const AppendCase cases[] = {
      {"abc", "abc"},
      {"", "abc"},
      {"defgh", "abcdef"},  // 8-byte buffer: at most 6 characters
      {"x", "abcdef"},
  };
  AppendScene scene{cases, std::size(cases), {}};
  const RunResult outcome = run_body(append_pieces, &scene, -1, 8);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_STREQ(scene.seen[i], cases[i].text_after);
  EXPECT_EQ(outcome.output, "abcdef");
  EXPECT_EQ(outcome.buffer[6], '\0');
  EXPECT_EQ(outcome.buffer.substr(7), std::string(1 + kGuardBytes, 'X'));
}

}  // namespace
