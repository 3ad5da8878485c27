// SPDX-License-Identifier: Apache-2.0
// The worker's metrics endpoint end to end: a worker with --metrics runs
// jobs from its own gearmand, and a scrape over HTTP shows what it did.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "support/temp_dir.h"
#include "support/worker_bed.h"

namespace {

using std::chrono::seconds;

// One HTTP/1.0 GET of `path` on 127.0.0.1:`port`; the whole answer, or "".
std::string http_get(int port, const std::string& path) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  if (write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "";
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = read(fd.get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
  return answer;
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The value of the sample `name` (with its labels), -1 when it is missing.
long value_of(const std::string& text, const std::string& name) {
  const auto at = ("\n" + text).find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stol(text.substr(at + name.size() + 1));
}

TEST(WorkerMetricsTest, AScrapeShowsTheJobsChecksResultsAndExecutors) {
  TempDir dir;
  GearmanServer server(dir.path());
  const int port = free_port();
  ASSERT_NE(port, 0);
  WorkerRun worker(dir.path(), "m", server, 2,
                   {"--metrics", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(worker.wait_log("started: ", 1, seconds(20))) << worker.log();
  ASSERT_NE(worker.log().find("metrics on http://127.0.0.1:" + std::to_string(port) + "/metrics"),
            std::string::npos)
      << worker.log();

  ASSERT_TRUE(submit_jobs(server, service_job("web", "http", "/bin/sh -c 'echo bad; exit 2'") +
                                      service_job("web", "slow", "/bin/sleep 30", 1) +
                                      host_job("db", "/bin/sh -c 'echo up'")));
  ASSERT_TRUE(submit_jobs(server, "queue=service\tthis is no job at all\n", {"--raw"}));
  ASSERT_EQ(collect_results(server, 3, seconds(60)).size(), 3u) << worker.log();

  // A job counts as completed once its result is in, just after the
  // collector may have seen it: wait for the count, bounded.
  std::string scrape;
  for (int attempt = 0; attempt < 200; ++attempt) {
    scrape = http_get(port, "/metrics");
    if (has_line(scrape, "fastprobe_worker_jobs_completed_total{queue=\"service\"} 3")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(scrape.rfind("HTTP/1.0 200", 0) == 0 || scrape.rfind("HTTP/1.1 200", 0) == 0, true)
      << scrape;
  EXPECT_NE(scrape.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << scrape;
  const std::string expected[] = {
      // The submitter puts every job into the queue service.
      "fastprobe_worker_jobs_taken_total{queue=\"host\"} 0",
      "fastprobe_worker_jobs_completed_total{queue=\"service\"} 3",
      "fastprobe_worker_jobs_completed_total{queue=\"host\"} 0",
      "fastprobe_worker_results_total{outcome=\"submitted\"} 3",
      "fastprobe_worker_results_total{outcome=\"retried\"} 0",
      "fastprobe_worker_results_total{outcome=\"refused\"} 0",
      "fastprobe_worker_checks_total{return_code=\"0\"} 1",
      "fastprobe_worker_checks_total{return_code=\"2\"} 1",
      "fastprobe_worker_checks_total{return_code=\"3\"} 1",
      "fastprobe_worker_check_timeouts_total 1",
      "fastprobe_worker_check_duration_seconds_count 3",
      "fastprobe_worker_check_latency_seconds_count 3",
      "fastprobe_worker_executors{state=\"running\"} 0",
      "fastprobe_worker_gearmand_up{server=\"" + server.address() + "\"} 1",
  };
  for (const auto& line : expected) EXPECT_TRUE(has_line(scrape, line)) << line << "\n" << scrape;
  // The undecodable job goes back to gearmand and may be taken again before
  // it is failed: each taking counts, and is never completed.
  const long undecodable = value_of(scrape, "fastprobe_worker_jobs_undecodable_total");
  EXPECT_GE(undecodable, 1) << scrape;
  EXPECT_EQ(value_of(scrape, "fastprobe_worker_jobs_taken_total{queue=\"service\"}"), 3 + undecodable)
      << scrape;
  EXPECT_TRUE(has_line(scrape, "fastprobe_worker_executors_replaced_total 0")) << scrape;
  // Open or not by the checks' times; always there.
  const long spare = value_of(scrape, "fastprobe_worker_spare_slots_open");
  EXPECT_TRUE(spare == 0 || spare == 1) << scrape;
  EXPECT_EQ(scrape.find("fastprobe_worker_executors_started_total 0\n"), std::string::npos) << scrape;
  EXPECT_EQ(http_get(port, "/").find("404"), 9u);
}

// Each job server has a gauge and failure lines of its own: with two, the
// one stopped goes to 0 and is named, the other stays 1.
TEST(WorkerMetricsTest, EachJobServerIsWatchedOnItsOwn) {
  TempDir dir, dir_a, dir_b;
  GearmanServer a(dir_a.path());
  GearmanServer b(dir_b.path());
  const int port = free_port();
  ASSERT_NE(port, 0);
  WorkerRun worker(dir.path(), "two", a, 1,
                   {"--server", b.address(), "--metrics", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(worker.wait_log("started: ", 1, seconds(20))) << worker.log();
  const std::string up_a = "fastprobe_worker_gearmand_up{server=\"" + a.address() + "\"}";
  const std::string up_b = "fastprobe_worker_gearmand_up{server=\"" + b.address() + "\"}";
  // Waits, bounded, until a scrape shows `a` and `b` at the values given.
  const auto wait_for = [&](long value_a, long value_b) {
    std::string scrape;
    for (int attempt = 0; attempt < 300; ++attempt) {
      scrape = http_get(port, "/metrics");
      if (value_of(scrape, up_a) == value_a && value_of(scrape, up_b) == value_b) return scrape;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "expected " << value_a << " and " << value_b << "\n" << scrape << worker.log();
    return scrape;
  };
  wait_for(1, 1);
  a.stop();
  wait_for(0, 1);
  ASSERT_TRUE(worker.wait_log("gearmand " + a.address() + ": connection lost or refused", 1,
                              seconds(20)))
      << worker.log();
  EXPECT_EQ(worker.log().find("gearmand " + b.address() + ":"), std::string::npos) << worker.log();
  ASSERT_TRUE(a.start_again());
  wait_for(1, 1);
  EXPECT_TRUE(worker.wait_log("gearmand " + a.address() + ": connected to gearmand again", 1,
                              seconds(20)))
      << worker.log();
  // Jobs still flow through the server that stayed.
  ASSERT_TRUE(submit_jobs(b, service_job("web", "http", "/bin/true")));
  EXPECT_EQ(collect_results(b, 1, seconds(30)).size(), 1u) << worker.log();
}

}  // namespace
