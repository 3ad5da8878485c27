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

TEST_F(ExecutorPoolTest, OneExecutorPerTimeOutReusedAndBounded) {
  ExecutorPool pool({FASTPROBE_BINARY, results_, 2, 2});
  std::string error;
  LocalExecutor* five = pool.acquire(5, &error);
  ASSERT_NE(five, nullptr) << error;
  const pid_t five_pid = five->pid();
  pool.release(five, true);
  EXPECT_EQ(pool.acquire(5, &error), five) << "an idle executor with the same time-out is reused";
  LocalExecutor* seven = pool.acquire(7, &error);
  ASSERT_NE(seven, nullptr) << error;
  EXPECT_EQ(seven->timeout(), 7);
  EXPECT_EQ(pool.size(), 2u);
  pool.release(five, true);
  pool.release(seven, true);
  // A third time-out replaces the executor used least recently (five).
  LocalExecutor* nine = pool.acquire(9, &error);
  ASSERT_NE(nine, nullptr) << error;
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_TRUE(wait_process_ended(five_pid, seconds(10)));
  pool.release(nine, false);  // not healthy: stopped at once
  EXPECT_EQ(pool.size(), 1u);
  pool.stop_all();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_TRUE(list_directory(results_).empty()) << "each executor's directory goes with it";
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
        LocalExecutor* executor = pool.acquire(5, &error);
        if (executor == nullptr) continue;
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
        pool.release(executor, ran);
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

TEST_F(ExecutorPoolTest, ARealExecutorAnswersOverItsPipes) {
  std::string error, dir, result;
  ASSERT_TRUE(prepare_executor_directory(results_, "e1", &dir, &error)) << error;
  auto executor = LocalExecutor::start(FASTPROBE_BINARY, dir, 3, seconds(10), &error);
  ASSERT_NE(executor, nullptr) << error;
  EXPECT_EQ(executor->run("h\ns\n0.000\n/bin/echo hi\n", seconds(20)), LocalExecutor::RunEnd::kDone);
  ASSERT_TRUE(executor->find_result(&result));
  EXPECT_EQ(result_field(read_file(result), "output"), "hi\\n");
  const pid_t pid = executor->pid();
  executor->stop(seconds(5));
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

  auto leaving = LocalExecutor::start(fake_executor("leaving", "read a\nexit 0"), results_, 1,
                                      seconds(5), &error);
  ASSERT_NE(leaving, nullptr) << error;
  EXPECT_EQ(leaving->run("h\ns\n0\nc\n", seconds(10)), LocalExecutor::RunEnd::kEnded);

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
