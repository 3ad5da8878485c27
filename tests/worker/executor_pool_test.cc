// SPDX-License-Identifier: Apache-2.0
#include "worker/executor_pool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "support/executor_process.h"
#include "support/result_files.h"
#include "support/temp_dir.h"
#include "worker/local_executor.h"
#include "worker/private_directory.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ExecutorPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(prepare_private_directory(results_, &error)) << error;
  }

  // A stand-in executor: prompts, then does what `body` says.
  std::string fake_executor(const std::string& name, const std::string& body) {
    const std::string path = dir_.file(name);
    std::ofstream(path) << "#!/bin/sh\nprintf '*'\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  TempDir dir_;
  std::string results_ = dir_.file("results");
};

TEST_F(ExecutorPoolTest, OneExecutorPerTimeOutClassReusedAndBounded) {
  ExecutorPool pool({FASTPROBE_BINARY, results_, 2, 2});
  std::string error;
  ExecutorLease five = pool.acquire(5, &error);
  ASSERT_TRUE(five) << error;
  EXPECT_EQ(five->timeout(), 8);
  LocalExecutor* first = five.get();
  const pid_t first_pid = five->pid();
  five.end();
  ExecutorLease seven = pool.acquire(7, &error);
  EXPECT_EQ(seven.get(), first) << "an idle executor of the same class is reused";
  ExecutorLease three = pool.acquire(3, &error);
  ASSERT_TRUE(three) << error;
  EXPECT_EQ(three->timeout(), 4);
  EXPECT_EQ(pool.size(), 2u);
  seven.end();
  three.end();
  // A third class replaces the executor used least recently (the first).
  ExecutorLease twenty = pool.acquire(20, &error);
  ASSERT_TRUE(twenty) << error;
  EXPECT_EQ(twenty->timeout(), 32);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_TRUE(wait_process_ended(first_pid, seconds(10)));
  const pid_t retired_pid = twenty->pid();
  twenty.retire();
  twenty.end();  // not fit for another check: stopped at once
  EXPECT_TRUE(process_ended(retired_pid));
  EXPECT_EQ(pool.size(), 1u);
  pool.stop_all();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_TRUE(list_directory(results_).empty()) << "each executor's directory goes with it";
}

TEST_F(ExecutorPoolTest, ClassesOfTimeOuts) {
  const std::vector<std::pair<int, int>> cases = {
      {1, 1},      {2, 2},      {3, 4},           {4, 4},         {5, 8},
      {60, 64},    {300, 512},  {65537, 86400},   {86400, 86400},
      {86401, 86401}, {2147483647, 2147483647}};
  for (const auto& [timeout, executor_timeout] : cases) {
    EXPECT_EQ(ExecutorPool::executor_timeout(timeout), executor_timeout) << timeout;
  }
}

TEST_F(ExecutorPoolTest, ManyTimeOutsShareAFewExecutors) {
  ExecutorPool pool({FASTPROBE_BINARY, results_, 1, 3});
  std::set<pid_t> started;
  for (int timeout = 1; timeout <= 300; ++timeout) {
    std::string error;
    ExecutorLease lease = pool.acquire(timeout, &error);
    ASSERT_TRUE(lease) << error;
    started.insert(lease->pid());
  }
  // One per class: 1, 2, 4, ... 512.
  EXPECT_EQ(started.size(), 10u);
}

TEST_F(ExecutorPoolTest, AStartHoldsUpNoOtherSlot) {
  // Executors with a time-out of 16 start only once the test says so.
  const std::string go = dir_.file("go"), starting = dir_.file("starting");
  const std::string program = dir_.file("slow-start");
  std::ofstream(program) << "#!/bin/sh\nif [ \"$2\" = 16 ]; then\n  touch " << starting
                         << "\n  for i in $(seq 600); do [ -e " << go
                         << " ] && break; sleep 0.05; done\nfi\nprintf '*'\nexec cat >/dev/null\n";
  chmod(program.c_str(), 0755);
  ExecutorPool pool({program, results_, 2, 4});
  std::string error;
  ASSERT_TRUE(pool.acquire(1, &error)) << error;  // leaves an idle executor of class 1
  std::thread slow([&] {
    std::string thread_error;
    ExecutorLease lease = pool.acquire(10, &thread_error);
  });
  for (int wait = 0; wait < 400 && access(starting.c_str(), F_OK) != 0; ++wait) {
    std::this_thread::sleep_for(milliseconds(25));
  }
  EXPECT_EQ(access(starting.c_str(), F_OK), 0);
  std::atomic<bool> served{false};
  std::thread quick([&] {
    std::string thread_error;
    served = static_cast<bool>(pool.acquire(1, &thread_error));
  });
  for (int wait = 0; wait < 400 && !served; ++wait) std::this_thread::sleep_for(milliseconds(25));
  EXPECT_TRUE(served) << "the idle executor waited for another slot's start";
  std::ofstream(go) << "go\n";
  quick.join();
  slow.join();
}

// Many slots at once, each holding its executor for a real check: the count
// of executors held at the same moment never exceeds the limit, and every
// slot gets its turn.
TEST_F(ExecutorPoolTest, NoMoreBusyAtOnceThanAllowed) {
  constexpr size_t kAllowed = 2;
  constexpr int kSlots = 6;
  constexpr int kChecksEach = 8;
  ExecutorPool pool({FASTPROBE_BINARY, results_, kAllowed, kAllowed + 1});
  std::atomic<int> held{0}, most_held{0}, done{0};
  std::vector<std::thread> slots;
  for (int slot = 0; slot < kSlots; ++slot) {
    slots.emplace_back([&] {
      for (int i = 0; i < kChecksEach; ++i) {
        std::string error;
        ExecutorLease executor = pool.acquire(5, &error);
        if (!executor) continue;
        const int now = ++held;
        for (int most = most_held; now > most && !most_held.compare_exchange_weak(most, now);) {
        }
        const bool ran = executor->run("h\ns\n0.000\n/bin/true\n", seconds(20)) ==
                         LocalExecutor::RunEnd::kDone;
        std::string result;
        if (ran && executor->find_result(&result)) {
          unlink(result.c_str());
          unlink((result + ".ok").c_str());
        }
        --held;
        if (!ran) executor.retire();
        executor.end();
        if (ran) ++done;
      }
    });
  }
  for (std::thread& slot : slots) slot.join();
  EXPECT_EQ(done.load(), kSlots * kChecksEach);
  EXPECT_GE(most_held.load(), 1);
  EXPECT_LE(most_held.load(), static_cast<int>(kAllowed));
  pool.stop_all();
}

TEST_F(ExecutorPoolTest, AnExecutorEndsACheckAtTheCallersTimeOut) {
  std::string error, dir, result;
  ASSERT_TRUE(prepare_executor_directory(results_, "e1", &dir, &error)) << error;
  auto executor = LocalExecutor::start(FASTPROBE_BINARY, dir, 8, seconds(10), &error);
  ASSERT_NE(executor, nullptr) << error;
  bool alarmed = false;
  EXPECT_EQ(executor->run("h\ns\n0.000\n/bin/sleep 30\n", seconds(1), seconds(5), &alarmed),
            LocalExecutor::RunEnd::kDone);
  EXPECT_TRUE(alarmed);
  ASSERT_TRUE(executor->find_result(&result));
  EXPECT_EQ(result_field(read_file(result), "output"), "(Check Timed Out After 8 Seconds)\\n");
  EXPECT_EQ(result_field(read_file(result), "return_code"), "3");
  empty_directory(dir);
  // And goes on with the next one.
  EXPECT_EQ(executor->run("h\ns\n0.000\n/bin/echo hi\n", seconds(5), seconds(5), &alarmed),
            LocalExecutor::RunEnd::kDone);
  EXPECT_FALSE(alarmed);
  ASSERT_TRUE(executor->find_result(&result));
  EXPECT_EQ(result_field(read_file(result), "output"), "hi\\n");
}

TEST_F(ExecutorPoolTest, ARealExecutorAnswersOverItsPipes) {
  std::string error, dir, result;
  ASSERT_TRUE(prepare_executor_directory(results_, "e1", &dir, &error)) << error;
  auto executor = LocalExecutor::start(FASTPROBE_BINARY, dir, 3, seconds(10), &error);
  ASSERT_NE(executor, nullptr) << error;
  EXPECT_EQ(executor->run("h\ns\n0.000\n/bin/echo hi\n", seconds(20)), LocalExecutor::RunEnd::kDone);
  ASSERT_TRUE(executor->find_result(&result));
  EXPECT_EQ(result_field(read_file(result), "output"), "hi\\n");
  const pid_t pid = executor->pid();
  // It leaves at the end of its input, and stop returns then, long before
  // its limit (where it would turn to SIGTERM).
  const auto stop_start = std::chrono::steady_clock::now();
  executor->stop(seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, seconds(30));
  EXPECT_TRUE(process_ended(pid));
}

TEST_F(ExecutorPoolTest, ExecutorsThatFail) {
  std::string error;
  EXPECT_EQ(LocalExecutor::start(dir_.file("missing"), results_, 1, seconds(5), &error), nullptr);
  EXPECT_NE(error.find("cannot start"), std::string::npos) << error;
  const std::string mute = dir_.file("mute");
  std::ofstream(mute) << "#!/bin/sh\nexit 0\n";
  chmod(mute.c_str(), 0755);
  EXPECT_EQ(LocalExecutor::start(mute, results_, 1, seconds(5), &error), nullptr);
  EXPECT_NE(error.find("ended before its first prompt"), std::string::npos) << error;

  // Executors that leave after their prompt: only one that read its whole
  // request can have started the check; the others did not run it, and it
  // may go to another executor. One leaves once the request waits in its
  // pipe, unread (as an idle executor killed just before it, whose pipes
  // outlive the signal for a moment).
  struct Leaving {
    const char* name;
    const char* body;
    LocalExecutor::RunEnd end;
  };
  const Leaving leaving_ones[] = {
      {"unread", "for i in $(seq 1000); do read -t 0 && exit 0; sleep 0.01; done",
       LocalExecutor::RunEnd::kNotTaken},
      {"first-line", "read a\nexit 0", LocalExecutor::RunEnd::kNotTaken},
      {"whole", "read a; read b; read c; read d\nexit 0", LocalExecutor::RunEnd::kEnded},
  };
  for (const Leaving& entry : leaving_ones) {
    const std::string path = dir_.file(entry.name);
    std::ofstream(path) << "#!/bin/bash\nprintf '*'\n" << entry.body << "\n";
    chmod(path.c_str(), 0755);
    auto leaving = LocalExecutor::start(path, results_, 1, seconds(5), &error);
    ASSERT_NE(leaving, nullptr) << entry.name << ": " << error;
    EXPECT_EQ(leaving->run("h\ns\n0\nc\n", seconds(10)), entry.end) << entry.name;
  }

  auto stuck = LocalExecutor::start(
      fake_executor("stuck", "read a; read b; read c; read d\nexec sleep 60"), results_, 1,
      seconds(5), &error);
  ASSERT_NE(stuck, nullptr) << error;
  EXPECT_EQ(stuck->run("h\ns\n0\nc\n", milliseconds(300)), LocalExecutor::RunEnd::kStuck);
  const pid_t pid = stuck->pid();
  stuck->stop(milliseconds(200));  // no end of input helps: SIGTERM, then SIGKILL
  EXPECT_TRUE(process_ended(pid));
}

}  // namespace
