// SPDX-License-Identifier: Apache-2.0
// A long run of mixed plugins through one executor, as the core would feed it
// for months: the executor's descriptors, resident memory and children stay
// flat, no zombie is left, every request yields exactly one complete result
// file and one marker, and every result is the one its plugin gives.
//
// SOAK_REQUESTS sets the number of requests (default 400, so the normal suite
// runs a short soak); tools/soak.sh runs it alone with a large count.

#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <set>
#include <string>

#include "reliability/reliability_support.h"

namespace {

struct Kind {
  std::string command;  // {i} is replaced by the request's number
  bool host_check;      // host checks run under the 1 s host time-out
  int return_code;
  std::string output;  // {i} as above
};

const std::string kNoOutput = "(No output returned from plugin)\n";

// Mostly plugins run directly, as most checks are; every kind of end and
// every shell path comes round often.
std::vector<Kind> kinds() {
  const Kind true_kind{"/bin/true", false, 0, kNoOutput};
  const Kind echo_kind{"/bin/echo soak {i}", false, 0, "soak {i}\n"};
  return {
      true_kind,
      echo_kind,
      {"exit 2", false, 2, kNoOutput},
      true_kind,
      {"/nonexistent/plugin {i}", false, 127, kNoOutput},
      {"echo a{i} | tr a b", false, 0, "b{i}\n"},
      echo_kind,
      {hostile("binary"), false, 1, "abc\rdef\tghi"},
      true_kind,
      {"printf 'one\\ntwo {i}\\n'", false, 0, "one\ntwo {i}\n"},
      {hostile("flood 100000"), false, 0, flood_output()},
      true_kind,
      {"kill -SEGV $$", false, 127, kNoOutput},
  };
}
// Every this many requests one plugin runs into the host time-out.
constexpr size_t kTimeoutEvery = 5000;
const Kind kTimeoutKind{"/bin/sleep 30", true, 3, "(Check Timed Out After 1 Seconds)\n"};

std::string with_number(std::string text, size_t number) {
  for (size_t at; (at = text.find("{i}")) != std::string::npos;) {
    text.replace(at, 3, std::to_string(number));
  }
  return text;
}

const Kind& kind_of(size_t number) {
  static const std::vector<Kind> all = kinds();
  if (number % kTimeoutEvery == kTimeoutEvery - 1) return kTimeoutKind;
  return all[number % all.size()];
}

std::string request_for(size_t number) {
  const Kind& kind = kind_of(number);
  return format_request({"soak-" + std::to_string(number), kind.host_check ? "" : "service",
                         "0.000", with_number(kind.command, number)});
}

// Takes up every result whose marker exists, as the core does: checks it and
// removes both files. Returns false with a message on the first bad one.
::testing::AssertionResult harvest(const std::string& dir, std::set<size_t>& seen) {
  for (const auto& name : list_directory(dir)) {
    if (name.size() != 10 || name.compare(7, 3, ".ok") != 0) continue;
    const std::string result_path = dir + "/" + name.substr(0, 7);
    const ParsedResult result = parse_result(read_file(result_path));
    if (!result.complete) {
      return ::testing::AssertionFailure() << name << ": incomplete result (" << result.why << ")";
    }
    const size_t number = std::strtoul(result.host_name.c_str() + 5, nullptr, 10);
    const Kind& kind = kind_of(number);
    if (result.return_code != kind.return_code || result.output != with_number(kind.output, number)) {
      return ::testing::AssertionFailure() << result.host_name << ": return code "
                                           << result.return_code << ", output " << result.output;
    }
    if (!seen.insert(number).second) {
      return ::testing::AssertionFailure() << result.host_name << " delivered twice";
    }
    unlink(result_path.c_str());
    unlink((dir + "/" + name).c_str());
  }
  return ::testing::AssertionSuccess();
}

TEST(Soak, MixedPluginsLeaveTheExecutorFlat) {
  const char* count_text = std::getenv("SOAK_REQUESTS");
  const size_t total = count_text != nullptr ? std::strtoul(count_text, nullptr, 10) : 400;
  constexpr size_t kWindow = 32;  // requests written ahead of the prompts
  constexpr size_t kSampleEvery = 500;

  // Executor and plugins on one CPU: wake-ups across CPUs cost more than
  // the checks themselves on these machines.
  ExecutorFixture fixture(1, 0, {"/usr/bin/taskset", "-c", "1"});
  const pid_t executor = fixture.executor->pid();
  std::set<size_t> seen;
  const auto start = std::chrono::steady_clock::now();

  // Warm up, then take the idle baseline.
  ASSERT_TRUE(fixture.serve("warm-up", "/bin/true", 1, 10s));
  ASSERT_TRUE(fixture.executor->wait_for_prompts(2, 10s));
  unlink((fixture.dir.path() + "/" + list_directory(fixture.dir.path())[0]).c_str());
  unlink((fixture.dir.path() + "/" + list_directory(fixture.dir.path())[0]).c_str());
  const ProcessSnapshot baseline = snapshot_of(executor);
  ProcessSnapshot peak = baseline;

  size_t sent = 0, done = 0, next_sample = kSampleEvery;
  while (done < total) {
    std::string batch;
    for (; sent < total && sent < done + kWindow; ++sent) batch += request_for(sent);
    ASSERT_TRUE(fixture.executor->send(batch));
    // Prompts so far: one per finished request, plus the warm-up's two.
    const size_t want = std::min(total, done + kWindow / 2);
    ASSERT_TRUE(fixture.executor->wait_for_prompts(want + 2, 60s))
        << "stuck after " << done << " requests";
    done = want;
    if (done >= next_sample || done == total) {
      next_sample += kSampleEvery;
      const ProcessSnapshot now = snapshot_of(executor);
      peak.open_descriptors = std::max(peak.open_descriptors, now.open_descriptors);
      peak.resident_kib = std::max(peak.resident_kib, now.resident_kib);
      // A plugin may be running (and just ended, not yet reaped): one at most.
      EXPECT_LE(now.children, 1) << "after " << done;
      EXPECT_LE(now.zombie_children, 1) << "after " << done;
      ASSERT_TRUE(harvest(fixture.dir.path(), seen));
    }
  }
  ASSERT_TRUE(fixture.executor->wait_for_prompts(total + 2, 60s));
  ASSERT_TRUE(wait_for_markers(fixture.dir.path(), total - seen.size(), 30s));
  ASSERT_TRUE(harvest(fixture.dir.path(), seen));
  EXPECT_EQ(seen.size(), total);
  EXPECT_TRUE(list_directory(fixture.dir.path()).empty()) << "files without a marker are left";

  // Idle again: exactly the baseline's descriptors, no child, memory flat.
  const ProcessSnapshot idle = snapshot_of(executor);
  EXPECT_EQ(idle.open_descriptors, baseline.open_descriptors);
  EXPECT_EQ(idle.children, 0);
  EXPECT_LE(peak.open_descriptors, baseline.open_descriptors + 3);
  EXPECT_LE(idle.resident_kib, baseline.resident_kib + 256);
  EXPECT_LE(peak.resident_kib, baseline.resident_kib + 512);

  fixture.executor->close_input();
  const auto status = fixture.executor->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("soak: %zu requests in %.1f s (%.0f/s); descriptors %d idle, %d peak, %d at end; "
              "resident KiB %ld idle, %ld peak, %ld at end\n",
              total, seconds, total / seconds, baseline.open_descriptors, peak.open_descriptors,
              idle.open_descriptors, baseline.resident_kib, peak.resident_kib, idle.resident_kib);
}

}  // namespace
