// SPDX-License-Identifier: Apache-2.0
#include "worker/worker_metrics.h"

#include <cstdio>

#include "worker/check_result_message.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

void add(std::atomic<uint64_t>& counter) { counter.fetch_add(1, kRelaxed); }

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Label values are queue names and server lists: escape what the format
// requires.
std::string label(std::string_view value) {
  std::string text;
  for (char c : value) {
    if (c == '\\' || c == '"') text += '\\';
    if (c == '\n') {
      text += "\\n";
      continue;
    }
    text += c;
  }
  return text;
}

void header(std::string* out, const char* name, const char* type, const char* help) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void sample(std::string* out, const std::string& name, double value) {
  *out += name + " " + number(value) + "\n";
}

}  // namespace

void WorkerMetrics::Histogram::observe(double seconds) {
  if (seconds < 0) seconds = 0;
  for (size_t index = 0; index < kBounds.size(); ++index) {
    if (seconds <= kBounds[index]) {
      add(buckets[index]);
      break;
    }
  }
  add(count);
  sum_us.fetch_add(static_cast<uint64_t>(seconds * 1e6), kRelaxed);
}

void WorkerMetrics::set_queues(const std::vector<std::string>& queues) {
  for (const auto& name : queues) {
    queues_.push_back(std::make_unique<QueueCounters>());
    queues_.back()->name = name;
  }
}

void WorkerMetrics::set_servers(const std::vector<std::string>& servers) {
  servers_.clear();
  for (const auto& server : servers) {
    servers_.push_back(std::make_unique<ServerGauge>());
    servers_.back()->name = server;
  }
}

WorkerMetrics::QueueCounters* WorkerMetrics::queue(std::string_view name) {
  for (auto& entry : queues_) {
    if (entry->name == name) return entry.get();
  }
  return &other_queue_;
}

void WorkerMetrics::job_taken(std::string_view name) { add(queue(name)->taken); }
void WorkerMetrics::job_completed(std::string_view name) { add(queue(name)->completed); }
void WorkerMetrics::undecodable_job() { add(undecodable_); }

void WorkerMetrics::check_finished(const CheckResultMessage& message) {
  const int code = message.return_code;
  add(return_codes_[code >= 0 && code <= 3 ? code : 4]);
  if (message.early_timeout) add(timeouts_);
  duration_.observe(message.finish_time - message.start_time);
  latency_.observe(message.latency);
}

void WorkerMetrics::result_submitted() { add(submitted_); }
void WorkerMetrics::result_retried() { add(retried_); }
void WorkerMetrics::result_refused() { add(refused_); }
void WorkerMetrics::executor_started() {
  add(started_);
  executors_.fetch_add(1, kRelaxed);
}
void WorkerMetrics::executor_stopped() { executors_.fetch_sub(1, kRelaxed); }
void WorkerMetrics::executor_replaced() { add(replaced_); }
void WorkerMetrics::executor_leased() { busy_.fetch_add(1, kRelaxed); }
void WorkerMetrics::executor_returned() { busy_.fetch_sub(1, kRelaxed); }
void WorkerMetrics::set_spare_slots_open(bool open) { spare_slots_open_.store(open ? 1 : 0, kRelaxed); }
void WorkerMetrics::set_server_up(size_t index, bool up) {
  if (index < servers_.size()) servers_[index]->up.store(up ? 1 : 0, kRelaxed);
}

std::string WorkerMetrics::render() const {
  std::string out;
  const std::string prefix = "fastprobe_worker_";
  header(&out, "fastprobe_worker_jobs_taken_total", "counter", "Check jobs taken from gearmand, by queue.");
  auto per_queue = [&](const char* name, auto member) {
    for (const auto& entry : queues_) {
      sample(&out, prefix + name + "{queue=\"" + label(entry->name) + "\"}",
             static_cast<double>(((*entry).*member).load(kRelaxed)));
    }
  };
  per_queue("jobs_taken_total", &QueueCounters::taken);
  header(&out, "fastprobe_worker_jobs_completed_total", "counter",
         "Check jobs completed at gearmand (their result accepted), by queue.");
  per_queue("jobs_completed_total", &QueueCounters::completed);
  header(&out, "fastprobe_worker_jobs_undecodable_total", "counter",
         "Jobs dropped because they could not be decoded (wrong key, damaged text).");
  sample(&out, prefix + "jobs_undecodable_total", static_cast<double>(undecodable_.load(kRelaxed)));
  header(&out, "fastprobe_worker_results_total", "counter",
         "Result submissions: submitted (accepted), retried (an attempt failed), refused.");
  sample(&out, prefix + "results_total{outcome=\"submitted\"}", static_cast<double>(submitted_.load(kRelaxed)));
  sample(&out, prefix + "results_total{outcome=\"retried\"}", static_cast<double>(retried_.load(kRelaxed)));
  sample(&out, prefix + "results_total{outcome=\"refused\"}", static_cast<double>(refused_.load(kRelaxed)));
  header(&out, "fastprobe_worker_checks_total", "counter", "Checks run, by return code.");
  const char* codes[] = {"0", "1", "2", "3", "other"};
  for (size_t index = 0; index < return_codes_.size(); ++index) {
    sample(&out, prefix + "checks_total{return_code=\"" + codes[index] + "\"}",
           static_cast<double>(return_codes_[index].load(kRelaxed)));
  }
  header(&out, "fastprobe_worker_check_timeouts_total", "counter", "Checks that ran into their time-out.");
  sample(&out, prefix + "check_timeouts_total", static_cast<double>(timeouts_.load(kRelaxed)));
  auto histogram = [&](const char* name, const char* help, const Histogram& h) {
    header(&out, (prefix + name).c_str(), "histogram", help);
    uint64_t cumulative = 0;
    for (size_t index = 0; index < kBounds.size(); ++index) {
      cumulative += h.buckets[index].load(kRelaxed);
      sample(&out, prefix + name + "_bucket{le=\"" + number(kBounds[index]) + "\"}",
             static_cast<double>(cumulative));
    }
    const uint64_t count = h.count.load(kRelaxed);
    sample(&out, prefix + name + "_bucket{le=\"+Inf\"}", static_cast<double>(count));
    sample(&out, prefix + name + "_sum", static_cast<double>(h.sum_us.load(kRelaxed)) / 1e6);
    sample(&out, prefix + name + "_count", static_cast<double>(count));
  };
  histogram("check_duration_seconds", "Time from a check's start to its end.", duration_);
  histogram("check_latency_seconds", "How late a check started against its schedule.", latency_);
  const int64_t executors = executors_.load(kRelaxed);
  const int64_t busy = busy_.load(kRelaxed);
  header(&out, "fastprobe_worker_executors", "gauge", "Local executors, by state.");
  sample(&out, prefix + "executors{state=\"running\"}", static_cast<double>(busy));
  sample(&out, prefix + "executors{state=\"idle\"}", static_cast<double>(executors > busy ? executors - busy : 0));
  header(&out, "fastprobe_worker_executors_started_total", "counter", "Executors started.");
  sample(&out, prefix + "executors_started_total", static_cast<double>(started_.load(kRelaxed)));
  header(&out, "fastprobe_worker_executors_replaced_total", "counter",
         "Executors stopped because they went away, hung or misbehaved.");
  sample(&out, prefix + "executors_replaced_total", static_cast<double>(replaced_.load(kRelaxed)));
  header(&out, "fastprobe_worker_spare_slots_open", "gauge",
         "1 while the spare job slots take jobs ahead of a free executor (checks as quick as "
         "gearmand's round trips), 0 while each executor has one slot.");
  sample(&out, prefix + "spare_slots_open", spare_slots_open_.load(kRelaxed));
  header(&out, "fastprobe_worker_gearmand_up", "gauge",
         "1 while the job server answered its last echo (asked every 2 s), 0 while not.");
  for (const auto& server : servers_) {
    sample(&out, prefix + "gearmand_up{server=\"" + label(server->name) + "\"}",
           server->up.load(kRelaxed));
  }
  return out;
}

WorkerMetrics& worker_metrics() {
  static WorkerMetrics metrics;
  return metrics;
}
