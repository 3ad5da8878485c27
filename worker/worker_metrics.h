// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct CheckResultMessage;

// The worker's counters, gauges and histograms, kept whether or not they are
// served: each update is one relaxed atomic operation, so the job slots call
// them in passing. render() writes them in the Prometheus text format.
class WorkerMetrics {
 public:
  // Fixed at start, before any slot serves: the queues taken from and the
  // job server list.
  void set_queues(const std::vector<std::string>& queues);
  void set_servers(const std::vector<std::string>& servers);

  void job_taken(std::string_view queue);
  void job_completed(std::string_view queue);
  void undecodable_job();
  // A check's return code, time-out, duration and latency.
  void check_finished(const CheckResultMessage& message);
  void result_submitted();
  void result_retried();
  void result_refused();
  void executor_started();
  void executor_stopped();
  void executor_replaced();
  void executor_leased();
  void executor_returned();
  // Whether the job server at `index` of the list answered when last asked.
  void set_server_up(size_t index, bool up);
  // Whether the spare job slots take jobs ahead of a free executor.
  void set_spare_slots_open(bool open);

  std::string render() const;

  // Histogram bounds in seconds, shared by duration and latency.
  static constexpr std::array<double, 12> kBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                  0.5,   1,    2.5,   5,    10,  60};

 private:
  struct QueueCounters {
    std::string name;
    std::atomic<uint64_t> taken{0};
    std::atomic<uint64_t> completed{0};
  };
  struct Histogram {
    std::array<std::atomic<uint64_t>, kBounds.size()> buckets{};
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> sum_us{0};
    void observe(double seconds);
  };
  struct ServerGauge {
    std::string name;
    std::atomic<int> up{1};  // until asked: a scrape at start shows no outage
  };
  QueueCounters* queue(std::string_view name);

  std::vector<std::unique_ptr<QueueCounters>> queues_;
  QueueCounters other_queue_{"other"};
  std::vector<std::unique_ptr<ServerGauge>> servers_;
  std::atomic<uint64_t> undecodable_{0};
  std::array<std::atomic<uint64_t>, 5> return_codes_{};  // 0 to 3, then any other
  std::atomic<uint64_t> timeouts_{0};
  std::atomic<uint64_t> submitted_{0}, retried_{0}, refused_{0};
  std::atomic<int64_t> executors_{0}, busy_{0};
  std::atomic<uint64_t> started_{0}, replaced_{0};
  std::atomic<int> spare_slots_open_{0};
  Histogram duration_, latency_;
};

// The one record of the process.
WorkerMetrics& worker_metrics();
