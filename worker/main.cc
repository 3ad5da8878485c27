// SPDX-License-Identifier: Apache-2.0
// fastprobe-worker: takes check jobs from gearmand job servers, runs them on
// local fastprobe executors and submits their results to the jobs' result
// queues.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/companion_path.h"
#include "common/unique_fd.h"
#include "worker/executor_pool.h"
#include "worker/job_cipher.h"
#include "worker/job_slot.h"
#include "worker/metrics_server.h"
#include "worker/orphan_reaper.h"
#include "worker/private_directory.h"
#include "worker/server_watcher.h"
#include "worker/service_notifier.h"
#include "worker/worker_log.h"
#include "worker/worker_metrics.h"
#include "worker/worker_options.h"

namespace {

// What a plugin whose executor is gone may run beyond its time-out: as long
// as an executor may take to end a timed-out plugin and write its result.
constexpr int kOrphanGraceSeconds = 5;

// Descriptors 0 to 2 must be taken, or a pipe or socket opened later would
// land there and be written to as standard error.
void occupy_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      const int opened = open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) close(opened);
    }
  }
}

// The stop and log signals are taken by the main thread alone, with
// sigtimedwait; every thread inherits the mask, so no handler ever runs.
sigset_t control_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

[[noreturn]] void fail_start(const std::string& message) {
  log_line("cannot start: " + message);
  std::exit(1);
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

void wait_for_stop(const sigset_t& signals) {
  for (;;) {
    const timespec tick{1, 0};
    const int signal_number = sigtimedwait(&signals, nullptr, &tick);
    notify_alive();
    if (signal_number == SIGHUP) {
      log_line(reopen_worker_log() ? "log reopened" : "cannot reopen the log; going on with the old one");
    } else if (signal_number == SIGTERM || signal_number == SIGINT) {
      log_line(std::string("stopping on ") + (signal_number == SIGTERM ? "SIGTERM" : "SIGINT") +
               ": taking no more jobs, finishing the running checks");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  occupy_standard_descriptors();
  WorkerOptions options = default_worker_options();
  std::string error;
  if (!parse_worker_options(argc, argv, &options, &error)) {
    std::fprintf(stderr, "fastprobe-worker: %s\nTry 'fastprobe-worker --help'.\n", error.c_str());
    return 1;
  }
  if (options.show_help) {
    std::fputs(worker_usage().c_str(), stdout);
    return 0;
  }
  if (options.show_version) {
    std::puts(worker_version_line().c_str());
    return 0;
  }
  const sigset_t signals = control_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  open_worker_log(options.log_file, options.use_syslog);

  std::unique_ptr<JobKey> key;
  if (!options.key_file.empty()) {
    std::string warning;
    key = load_job_key(options.key_file, &error, &warning);
    if (!key) fail_start(error);
    if (!warning.empty()) log_line(warning);
  }
  if (const std::string problem = executor_access_problem(options.executor_path); !problem.empty()) {
    fail_start("the executor cannot be run: " + problem);
  }
  if (!prepare_private_directory(options.result_dir, &error)) fail_start(error);
  const UniqueFd directory_lock(lock_private_directory(options.result_dir, &error));
  if (!directory_lock.valid()) fail_start(error);
  if (const int left = remove_leftover_results(options.result_dir); left > 0) {
    log_line("removed " + std::to_string(left) + " result file(s) of an earlier run from " +
             options.result_dir + " (their jobs were not completed at gearmand)");
  }

  worker_metrics().set_queues(options.queues);
  worker_metrics().set_servers(options.servers);
  std::unique_ptr<MetricsServer> metrics;
  if (!options.metrics.empty()) {
    metrics = MetricsServer::start(options.metrics, &error);
    if (!metrics) fail_start(error);
  }

  // Twice as many slots as executors: one per executor, and a spare that,
  // while checks are as quick as gearmand's round trips, has its job ready
  // for the executor that came free while the first slot submits its result
  // and asks gearmand for its next job (see PrefetchGate).
  const size_t executors = static_cast<size_t>(options.executors);
  const size_t slots = 2 * executors;
  // Before the first executor: plugins that outlive theirs become ours.
  std::string reaper_error;
  OrphanReaper reaper(std::chrono::seconds(kOrphanGraceSeconds), &reaper_error);
  if (!reaper_error.empty()) log_line(reaper_error + "; plugins that outlive their executor go to init");
  ExecutorPool pool({options.executor_path, options.result_dir, executors, 2 * executors + 2});
  std::atomic<bool> stopping{false};
  UndecodableJobs undecodable;
  GrabTurn turn(slots);
  PrefetchGate prefetch;
  const SlotShared shared{&options, key.get(), &pool, &stopping, &undecodable, &turn, &prefetch};
  std::vector<std::unique_ptr<JobSlot>> job_slots;
  for (size_t index = 0; index < slots; ++index) {
    job_slots.push_back(std::make_unique<JobSlot>(static_cast<int>(index), shared));
    if (!job_slots.back()->prepare(&error)) fail_start(error);
  }
  const ServerWatcher watcher(options.servers, &stopping);
  std::vector<std::thread> threads;
  for (auto& slot : job_slots) threads.emplace_back([&slot] { slot->serve(); });
  log_line("started: " + std::to_string(executors) + " executors of " + options.executor_path +
           ", servers " + joined(options.servers) + ", queues " + joined(options.queues) +
           (key ? ", encrypted" : ", unencrypted") + ", results in " + options.result_dir +
           (metrics ? ", metrics on http://" + options.metrics + "/metrics" : "") +
           (options.debug ? ", a log line per job" : ""));

  notify_ready(std::to_string(executors) + " executors, " + std::to_string(slots) + " job slots");

  wait_for_stop(signals);
  notify_stopping("finishing the running checks");
  stopping = true;
  turn.wake_all();
  prefetch.wake_all();
  for (auto& thread : threads) thread.join();
  pool.stop_all();
  reaper.finish(std::chrono::milliseconds(2000));
  log_line("stopped");
  return 0;
}
