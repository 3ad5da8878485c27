#include "worker/check_execution.h"

#include <time.h>
#include <unistd.h>

#include <chrono>

#include "worker/executor_request.h"
#include "worker/worker_log.h"

namespace {

// Beyond the job's time-out, what an executor may take to kill the plugin's
// group, collect its output and write the result file.
constexpr int kGraceSeconds = 5;

CheckExecution failed_check(const CheckJob& job, double start, int return_code,
                            const std::string& output, const std::string& source) {
  ResultFileRecord record;
  record.host_name = job.host_name;
  record.service_description = job.service_description;
  record.has_service = !is_host_job(job);
  record.start_time = start;
  record.finish_time = wall_clock_seconds();
  record.return_code = return_code;
  record.output = output;
  CheckExecution execution;
  execution.message = make_check_result(job, record, source);
  return execution;
}

std::string timed_out_text(int timeout) {
  return "(Check Timed Out After " + std::to_string(timeout) + " Seconds)\n";
}

std::string job_name(const CheckJob& job) {
  return is_host_job(job) ? job.host_name : job.host_name + "/" + job.service_description;
}

}  // namespace

double wall_clock_seconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec / 1000) / 1e6;
}

CheckExecution execute_check_job(const CheckJob& job, ExecutorPool& pool,
                                 const std::string& source) {
  const double start = wall_clock_seconds();
  std::string lines, why;
  if (!format_executor_request(job, job.core_time - job.start_time, &lines, &why)) {
    log_line("check " + job_name(job) + " not run: " + why);
    return failed_check(job, start, 3, "(fastprobe-worker: " + why + ")\n", source);
  }
  LocalExecutor* executor = pool.acquire(job.timeout, &why);
  if (executor == nullptr) {
    log_line("check " + job_name(job) + " not run: no executor: " + why);
    return failed_check(job, start, 3, "(fastprobe-worker: no executor: " + why + ")\n", source);
  }
  const auto limit = std::chrono::seconds(job.timeout + kGraceSeconds);
  const LocalExecutor::RunEnd end = executor->run(lines, limit);
  CheckExecution execution;
  if (end == LocalExecutor::RunEnd::kStuck) {
    log_line("check " + job_name(job) + ": executor " + std::to_string(executor->pid()) +
             " gave no result within " + std::to_string(job.timeout + kGraceSeconds) +
             " s; replacing it");
    execution = failed_check(job, start, 3, timed_out_text(job.timeout), source);
    execution.executor_healthy = false;
  } else if (end == LocalExecutor::RunEnd::kEnded) {
    log_line("check " + job_name(job) + ": executor " + std::to_string(executor->pid()) +
             " went away during the check");
    execution = failed_check(job, start, 3, "(fastprobe executor went away during the check)\n",
                             source);
    execution.executor_healthy = false;
  } else if (!executor->find_result(&execution.result_path)) {
    log_line("check " + job_name(job) + ": the executor wrote no result file in " +
             executor->result_dir());
    execution = failed_check(job, start, 3, "(fastprobe executor wrote no result file)\n", source);
  } else {
    ResultFileRecord record;
    std::string error;
    if (read_result_file(execution.result_path, &record, &error)) {
      execution.message = make_check_result(job, record, source);
    } else {
      log_line("check " + job_name(job) + ": unreadable result file " + execution.result_path +
               ": " + error);
      const std::string path = execution.result_path;
      execution = failed_check(job, start, 3, "(fastprobe result file unreadable: " + error + ")\n",
                               source);
      execution.result_path = path;
    }
  }
  execution.executor = executor;
  return execution;
}

void finish_check_execution(CheckExecution& execution, ExecutorPool& pool, bool done) {
  if (done && !execution.result_path.empty()) {
    unlink((execution.result_path + ".ok").c_str());
    unlink(execution.result_path.c_str());
  }
  if (execution.executor != nullptr) {
    // An executor whose directory still holds a result must not serve
    // another check: its next result would be mistaken for this one.
    const bool reusable = execution.executor_healthy && (done || execution.result_path.empty());
    pool.release(execution.executor, reusable);
    execution.executor = nullptr;
  }
}
