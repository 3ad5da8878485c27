// SPDX-License-Identifier: Apache-2.0
#include "worker/check_execution.h"

#include <stdio.h>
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
  std::string path;
  if (end == LocalExecutor::RunEnd::kStuck) {
    log_line("check " + job_name(job) + ": executor " + std::to_string(executor->pid()) +
             " gave no result within " + std::to_string(job.timeout + kGraceSeconds) +
             " s; replacing it");
    pool.release(executor, false);
    return failed_check(job, start, 3, timed_out_text(job.timeout), source);
  }
  if (end == LocalExecutor::RunEnd::kEnded) {
    log_line("check " + job_name(job) + ": executor " + std::to_string(executor->pid()) +
             " went away during the check");
    pool.release(executor, false);
    return failed_check(job, start, 3, "(fastprobe executor went away during the check)\n",
                        source);
  }
  if (!executor->find_result(&path)) {
    log_line("check " + job_name(job) + ": the executor wrote no result file in " +
             executor->result_dir());
    pool.release(executor, true);
    return failed_check(job, start, 3, "(fastprobe executor wrote no result file)\n", source);
  }
  CheckExecution execution;
  ResultFileRecord record;
  std::string error;
  if (read_result_file(path, &record, &error)) {
    execution.message = make_check_result(job, record, source);
  } else {
    log_line("check " + job_name(job) + ": unreadable result file " + path + ": " + error);
    execution = failed_check(job, start, 3, "(fastprobe result file unreadable: " + error + ")\n",
                             source);
  }
  // The file moves out of the executor's directory, where it stays until the
  // result is accepted, and the executor is free for the next check at once.
  // Should the move fail, the executor keeps the file and is replaced.
  const std::string dir = executor->result_dir();
  const size_t slash = dir.rfind('/');
  const std::string aside = dir.substr(0, slash) + "/p-" + dir.substr(slash + 1) + "-" +
                            path.substr(path.rfind('/') + 1);
  const bool moved = rename(path.c_str(), aside.c_str()) == 0;
  unlink((path + ".ok").c_str());
  execution.result_path = moved ? aside : path;
  pool.release(executor, moved);
  return execution;
}

void finish_check_execution(CheckExecution& execution, bool done) {
  if (done && !execution.result_path.empty()) unlink(execution.result_path.c_str());
}
