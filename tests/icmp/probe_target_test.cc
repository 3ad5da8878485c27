// SPDX-License-Identifier: Apache-2.0
#include "icmp/probe_target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "icmp/icmp_run.h"
#include "run_support.h"
#include "wire_test_support.h"

namespace {

// One host argument: add_target(text) when `ip` is null, otherwise
// add_target_ip(text, inet_addr(ip)).
struct AddStep {
  const char* text;
  const char* ip = nullptr;
};

constexpr size_t kMaxSteps = 8;

// What a run body saw; plain data, since the run may end inside a step.
struct ListRecord {
  const AddStep* steps;
  size_t step_count;
  size_t steps_done;
  int results[kMaxSteps];  // add_target_ip's result; 0 for add_target
  uint16_t target_count;
  size_t listed;
  char names[kMaxSteps][64];
  in_addr_t addresses[kMaxSteps];
  ProbeTarget last;  // a copy of the last record of the list
};

void add_and_record(void* context) {
  auto* record = static_cast<ListRecord*>(context);
  for (size_t i = 0; i < record->step_count; ++i) {
    const AddStep& step = record->steps[i];
    record->results[i] = 0;
    if (step.ip == nullptr) {
      add_target(step.text);
    } else {
      record->results[i] = add_target_ip(step.text, inet_addr(step.ip));
    }
    record->steps_done = i + 1;
  }
  record->target_count = icmp_run.target_count;
  for (const ProbeTarget* target = icmp_run.target_head; target != nullptr; target = target->next) {
    if (record->listed == kMaxSteps) break;
    std::snprintf(record->names[record->listed], sizeof record->names[0], "%s", target->name);
    record->addresses[record->listed] = target->address.sin_addr.s_addr;
    ++record->listed;
    record->last = *target;
  }
  // Returning ends the run, which releases the list.
}

struct Listed {
  std::string name;
  std::string address;
  bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& listed) {
  return out << listed.name << "=" << listed.address;
}

std::vector<Listed> listed(const ListRecord& record) {
  std::vector<Listed> out;
  for (size_t i = 0; i < record.listed; ++i) {
    in_addr address{record.addresses[i]};
    out.push_back({record.names[i], inet_ntoa(address)});
  }
  return out;
}

ListRecord run_steps(const std::vector<AddStep>& steps, RunResult* outcome = nullptr) {
  ListRecord record{};
  record.steps = steps.data();
  record.step_count = steps.size();
  const RunResult result = run_body(add_and_record, &record);
  if (outcome != nullptr) *outcome = result;
  return record;
}

TEST(TargetList, RefusesTheZeroAndBroadcastAddressesSilently) {
  const std::vector<AddStep> steps = {
      {"zero", "0.0.0.0"}, {"all", "255.255.255.255"}, {"0.0.0.0"}, {"255.255.255.255"}};
  RunResult outcome{};
  const ListRecord record = run_steps(steps, &outcome);
  EXPECT_EQ(record.steps_done, 4u);
  EXPECT_EQ(record.results[0], -1);
  EXPECT_EQ(record.results[1], -1);
  EXPECT_EQ(record.target_count, 0);
  EXPECT_EQ(record.listed, 0u);
  EXPECT_EQ(outcome.output, "");  // nothing reported
}

TEST(TargetList, KeepsTheOrderOfAddingAndTheFirstNameOfEachAddress) {
  const std::vector<AddStep> steps = {
      {"10.0.0.3"},           // dotted
      {"10.0.0.1"},           //
      {"0x0a000002"},         // inet_addr's hexadecimal form: 10.0.0.2
      {"10.1"},               // shortened form of 10.0.0.1: a duplicate
      {"other", "10.0.0.3"},  // duplicate by address under another name
      {"localhost"},          // resolved from the hosts file
      {"127.0.0.1"},          // the same address as localhost
  };
  const ListRecord record = run_steps(steps);
  EXPECT_EQ(record.steps_done, steps.size());
  EXPECT_EQ(record.results[4], -1);
  EXPECT_EQ(record.target_count, 4);
  const std::vector<Listed> expected = {{"10.0.0.3", "10.0.0.3"},
                                        {"10.0.0.1", "10.0.0.1"},
                                        {"0x0a000002", "10.0.0.2"},
                                        {"localhost", "127.0.0.1"}};
  EXPECT_EQ(listed(record), expected);
}

TEST(TargetList, DottedAddressFirstKeepsItsNameOverTheHostName) {
  const ListRecord record = run_steps({{"127.0.0.1"}, {"localhost"}});
  EXPECT_EQ(listed(record), (std::vector<Listed>{{"127.0.0.1", "127.0.0.1"}}));
}

TEST(TargetList, NewTargetStartsEmpty) {
  const ListRecord record = run_steps({{"10.0.0.1"}, {"10.0.0.2"}});
  ASSERT_EQ(record.listed, 2u);
  const ProbeTarget& target = record.last;
  EXPECT_EQ(target.next_seq, 0);
  EXPECT_EQ(target.address.sin_family, AF_INET);
  EXPECT_EQ(target.address.sin_port, 0);
  EXPECT_EQ(target.address.sin_addr.s_addr, inet_addr("10.0.0.2"));
  const unsigned char zero[sizeof target.address.sin_zero] = {};
  EXPECT_EQ(std::memcmp(target.address.sin_zero, zero, sizeof zero), 0);
  EXPECT_EQ(target.error_sender, 0u);
  EXPECT_EQ(target.rtt_sum, 0u);
  EXPECT_EQ(target.sent, 0u);
  EXPECT_EQ(target.received, 0u);
  EXPECT_EQ(target.error_type, 0);
  EXPECT_EQ(target.error_code, 0);
  EXPECT_EQ(target.flags, 0);
  EXPECT_EQ(target.rta, 0.0);
  EXPECT_EQ(target.rtmax, 0.0);
  EXPECT_EQ(target.rtmin, DBL_MAX);
  EXPECT_EQ(target.pl, 0);
  EXPECT_EQ(target.next, nullptr);
}

TEST(TargetList, TheListIsReleasedWhenTheRunEnds) {
  run_steps({{"10.0.0.1"}, {"10.0.0.2"}});
  EXPECT_EQ(icmp_run.target_head, nullptr);
  EXPECT_EQ(icmp_run.target_tail, nullptr);
  EXPECT_EQ(icmp_run.target_table, nullptr);
}

// A forked child, killed and reaped by PID when the test leaves early.
struct ScopedChild {
  pid_t pid = -1;
  ~ScopedChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

constexpr int kNoNamespace = 77;

// An unresolvable name ends the run. The lookup runs in a child inside a
// network namespace of its own, so the resolver's query cannot leave the
// machine: the name fails to resolve without any traffic.
TEST(TargetList, UnresolvableNameEndsTheRunAtOnceAsRoot) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ScopedChild child;
  child.pid = fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(kNoNamespace);
    const AddStep steps[] = {{"10.0.0.1"}, {"no-such-host.invalid"}, {"10.0.0.2"}};
    static ListRecord record{};
    record.steps = steps;
    record.step_count = 3;
    static char output[kExecutorCapacity];
    const int code = run_icmp(output, sizeof output, -1, add_and_record, &record);
    char line[512];
    const int length = std::snprintf(line, sizeof line, "%d %zu %s", code, record.steps_done, output);
    (void)!write(fds[1], line, static_cast<size_t>(length));
    _exit(0);
  }
  close(fds[1]);

  std::string reply;
  pollfd readable{fds[0], POLLIN, 0};
  char chunk[512];
  for (int round = 0; round < 100; ++round) {
    if (poll(&readable, 1, 100) <= 0) continue;
    const ssize_t got = read(fds[0], chunk, sizeof chunk);
    if (got <= 0) break;
    reply.append(chunk, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  pid_t reaped = 0;
  for (int round = 0; round < 100 && reaped == 0; ++round) {
    reaped = waitpid(child.pid, &status, WNOHANG);
    if (reaped == 0) usleep(10000);
  }
  ASSERT_EQ(reaped, child.pid) << "the child did not end in time";
  child.pid = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "needs a private network namespace (root) to fail a lookup without traffic";
  }
  // Code 3, the second argument was the last looked at, and the message.
  EXPECT_EQ(reply, "3 1 Failed to resolve no-such-host.invalid");
}

// The record and the copy of its name end the run alike when memory runs out;
// the targets added before are released by the end of the run.
TEST(TargetList, NoMemoryForARecordOrItsNameEndsTheRun) {
  const std::string message = "add_target_ip(10.0.0.2, 10.0.0.2): malloc(" +
                              std::to_string(sizeof(ProbeTarget)) + ") failed";
  EXPECT_EQ(program_output(std::string(TEST_PROGRAMS_DIR) + "/target_without_memory"),
            "record: " + message + "\ncode 3, targets left none\n" +  //
                "name: " + message + "\ncode 3, targets left none\n");
}

}  // namespace
