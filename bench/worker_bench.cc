// SPDX-License-Identifier: Apache-2.0
// Throughput of the gearmand worker against two ways of doing the same jobs.
//
// Every job is a service check of /bin/true. In each round, one after the
// other:
//   direct: N executors fed over their pipes by N threads, as a core feeds
//           them (request, prompt, result file read and removed): the
//           ceiling for the worker, which adds gearmand on top;
//   worker: fastprobe-worker with N executors on a gearmand of the bench's
//           own on 127.0.0.1; held (SIGSTOP) while the bench fills the queue,
//           then let go (SIGCONT) with the clock, and the results collected
//           from the result queue;
//   plain:  a one-process-per-job worker in the bench: N threads, each with
//           its own gearmand connections, forks a child per job that runs
//           the command line with /bin/sh -c (as system() and popen() run
//           any command line), reads its output, waits, and submits the
//           result in the same format; its threads start with the clock on
//           a full queue;
//   plain-exec: the same, exec'ing the command's words directly (which only
//           works for command lines without shell syntax).
// Jobs per second for each, medians of the rounds, and the ratios per round.
// Then the resident memory of the worker and its executors.
//
//   worker_bench [--jobs J] [--executors N] [--rounds R]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libgearman-1.0/gearman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/split_command_line.h"
#include "scratch_dir.h"
#include "support/temp_dir.h"
#include "worker/check_execution.h"
#include "worker/check_job.h"
#include "worker/check_result_message.h"
#include "worker/local_executor.h"
#include "worker/payload_codec.h"
#include "worker/private_directory.h"
#include "worker/worker_bed_support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  int jobs = 400;
  int executors = 4;
  int rounds = 5;
};

constexpr const char* kCommand = "/bin/true";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string job_text(int sequence) {
  return "type=service\nresult_queue=check_results\nhost_name=bench" + std::to_string(sequence) +
         "\nservice_description=true\nstart_time=1700000000.000000\n"
         "core_time=1700000000.100000\ntimeout=10\ncommand_line=" + kCommand + "\n\n";
}

// ---- direct feed ----

double run_direct(const Settings& settings, const std::string& dir) {
  std::vector<std::unique_ptr<LocalExecutor>> executors;
  for (int index = 0; index < settings.executors; ++index) {
    std::string path, error;
    if (!prepare_executor_directory(dir, "d" + std::to_string(index), &path, &error)) {
      std::fprintf(stderr, "worker_bench: %s\n", error.c_str());
      std::exit(1);
    }
    executors.push_back(LocalExecutor::start(FASTPROBE_BINARY, path, 10, std::chrono::seconds(10),
                                             &error));
    if (!executors.back()) {
      std::fprintf(stderr, "worker_bench: %s\n", error.c_str());
      std::exit(1);
    }
  }
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& executor : executors) {
    threads.emplace_back([&, raw = executor.get()] {
      const std::string lines = std::string("bench\ntrue\n0.000\n") + kCommand + "\n";
      while (next.fetch_add(1) < settings.jobs) {
        std::string path, error;
        ResultFileRecord record;
        if (raw->run(lines, std::chrono::seconds(20)) != LocalExecutor::RunEnd::kDone ||
            !raw->find_result(&path) || !read_result_file(path, &record, &error)) {
          ++failures;
          continue;
        }
        unlink((path + ".ok").c_str());
        unlink(path.c_str());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = seconds_since(start);
  for (auto& executor : executors) {
    const std::string path = executor->result_dir();
    executor.reset();
    rmdir(path.c_str());
  }
  if (failures > 0) std::fprintf(stderr, "worker_bench: %d direct checks failed\n", failures.load());
  return settings.jobs / elapsed;
}

// ---- submitting jobs and collecting results over gearmand ----

void submit_all(const std::string& server, int jobs) {
  gearman_client_st* client = gearman_client_create(nullptr);
  gearman_client_add_servers(client, server.c_str());
  gearman_client_set_timeout(client, 5000);
  for (int sequence = 0; sequence < jobs; ++sequence) {
    const std::string payload = encode_payload(job_text(sequence), nullptr);
    gearman_job_handle_t handle;
    const std::string unique = "bench-" + std::to_string(getpid()) + "-" + std::to_string(sequence) +
                               "-" + std::to_string(Clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (gearman_client_do_background(client, "service", unique.c_str(), payload.data(),
                                       payload.size(), handle) == GEARMAN_SUCCESS) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  gearman_client_free(client);
}

struct Collector {
  std::atomic<int> received{0};
  int bad = 0;
};

gearman_return_t count_result(gearman_job_st* job, void* context) {
  auto* collector = static_cast<Collector*>(context);
  CheckResultMessage message;
  std::string error;
  const std::string_view payload(static_cast<const char*>(gearman_job_workload(job)),
                                 gearman_job_workload_size(job));
  if (!decode_check_result(payload, nullptr, &message, &error) || message.return_code != 0) {
    ++collector->bad;
  }
  ++collector->received;
  return GEARMAN_SUCCESS;
}

// Waits for the results of `jobs` jobs; jobs per second from the start to
// the last result. Either the jobs are submitted meanwhile (`preloaded`
// false: warm-up rounds), or they all wait in the queue already and `start`
// lets the worker loose on them: then the figure is the worker's alone, not
// the submitter's.
double run_through_gearmand(const std::string& server, int jobs, bool preloaded = false,
                            const std::function<void()>& start = [] {}) {
  Collector collector;
  gearman_worker_st* worker = gearman_worker_create(nullptr);
  gearman_worker_add_servers(worker, server.c_str());
  gearman_worker_set_timeout(worker, 200);
  gearman_worker_define_function(worker, "check_results", 13, gearman_function_create(count_result),
                                 0, &collector);
  if (preloaded) submit_all(server, jobs);
  const auto begin = Clock::now();
  start();
  std::thread submitter;
  if (!preloaded) submitter = std::thread(submit_all, server, jobs);
  const auto deadline = begin + std::chrono::seconds(300);
  while (collector.received < jobs && Clock::now() < deadline) gearman_worker_work(worker);
  const double elapsed = seconds_since(begin);
  if (submitter.joinable()) submitter.join();
  gearman_worker_free(worker);
  if (collector.received < jobs || collector.bad > 0) {
    std::fprintf(stderr, "worker_bench: %d of %d results, %d not OK\n", collector.received.load(),
                 jobs, collector.bad);
  }
  return collector.received / elapsed;
}

// ---- the one-process-per-job worker ----

struct PlainSlot {
  gearman_client_st* client = nullptr;
  bool through_shell = true;
};

void run_child_process(const CheckJob& job, bool through_shell, CheckResultMessage* message) {
  char command[1024];
  std::snprintf(command, sizeof command, "%s", job.command_line.c_str());
  char shell[] = "/bin/sh", dash_c[] = "-c";
  char* shell_argv[] = {shell, dash_c, command, nullptr};
  char** argv = through_shell ? shell_argv : split_command_line(command);
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return;
  message->start_time = wall_clock_seconds();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(output[1], 1);
    dup2(output[1], 2);
    execv(argv[0], argv);
    _exit(127);
  }
  close(output[1]);
  char buffer[16384];
  size_t length = 0;
  for (ssize_t count; (count = read(output[0], buffer + length, sizeof buffer - 1 - length)) > 0;) {
    length += static_cast<size_t>(count);
    if (length == sizeof buffer - 1) break;
  }
  close(output[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  message->finish_time = wall_clock_seconds();
  message->return_code = WIFEXITED(status) ? WEXITSTATUS(status) : 3;
  message->output.assign(buffer, length);
}

gearman_return_t plain_job(gearman_job_st* job, void* context) {
  auto* slot = static_cast<PlainSlot*>(context);
  CheckJob check;
  std::string error;
  const std::string_view payload(static_cast<const char*>(gearman_job_workload(job)),
                                 gearman_job_workload_size(job));
  if (!decode_check_job(payload, nullptr, 60, &check, &error)) return GEARMAN_FAIL;
  CheckResultMessage message;
  message.host_name = check.host_name;
  message.service_description = check.service_description;
  message.core_start_time = check.core_time;
  message.latency = check.core_time - check.start_time;
  message.source = "plain";
  run_child_process(check, slot->through_shell, &message);
  const std::string result = encode_check_result(message, nullptr);
  gearman_job_handle_t handle;
  gearman_client_do_background(slot->client, check.result_queue.c_str(), nullptr, result.data(),
                               result.size(), handle);
  return GEARMAN_SUCCESS;
}

double run_plain(const Settings& settings, const std::string& server, bool through_shell) {
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  auto slot_body = [&] {
    PlainSlot slot;
    slot.through_shell = through_shell;
    slot.client = gearman_client_create(nullptr);
    gearman_client_add_servers(slot.client, server.c_str());
    gearman_worker_st* worker = gearman_worker_create(nullptr);
    gearman_worker_add_servers(worker, server.c_str());
    gearman_worker_set_timeout(worker, 200);
    gearman_worker_define_function(worker, "service", 7, gearman_function_create(plain_job), 0,
                                   &slot);
    while (!done) gearman_worker_work(worker);
    gearman_worker_free(worker);
    gearman_client_free(slot.client);
  };
  const double rate = run_through_gearmand(server, settings.jobs, true, [&] {
    for (int index = 0; index < settings.executors; ++index) threads.emplace_back(slot_body);
  });
  done = true;
  for (auto& thread : threads) thread.join();
  return rate;
}

// ---- the worker ----

double run_worker(const Settings& settings, const GearmanServer& server, const std::string& dir,
                  int round, long* memory_kb) {
  WorkerRun worker(dir, "bench" + std::to_string(round), server, settings.executors);
  // Warm: every slot has its executor before the clock starts. Then the
  // worker is held while the queue fills, and let go with the clock.
  run_through_gearmand(server.address(), settings.executors * 4);
  kill(worker.pid(), SIGSTOP);
  const double rate = run_through_gearmand(server.address(), settings.jobs, true,
                                           [&] { kill(worker.pid(), SIGCONT); });
  if (memory_kb != nullptr) {
    long total = 0;
    std::vector<pid_t> processes = descendants_of(worker.pid());
    processes.insert(processes.begin(), worker.pid());
    for (const pid_t pid : processes) {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
          const long kb = std::atol(line.c_str() + 6);
          std::printf("  %s %d: peak resident %ld kB\n", pid == worker.pid() ? "worker  " : "executor",
                      pid, kb);
          total += kb;
        }
      }
    }
    *memory_kb = total;
  }
  worker.stop(std::chrono::seconds(20));
  return rate;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

Settings parse_settings(int argc, char** argv) {
  Settings settings;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string name = argv[index];
    const int value = std::atoi(argv[index + 1]);
    if (name == "--jobs") settings.jobs = value;
    else if (name == "--executors") settings.executors = value;
    else if (name == "--rounds") settings.rounds = value;
  }
  settings.jobs = std::max(settings.jobs, 1);
  settings.executors = std::clamp(settings.executors, 1, 256);
  settings.rounds = std::max(settings.rounds, 1);
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const Settings settings = parse_settings(argc, argv);
  TempDir dir;
  GearmanServer server(dir.path());
  ScratchDir direct_dir;
  std::printf("%d jobs of %s per round, %d executors, %d rounds, gearmand on %s\n", settings.jobs,
              kCommand, settings.executors, settings.rounds, server.address().c_str());
  std::vector<double> direct, worker, plain, plain_exec, to_direct, to_plain, to_plain_exec;
  long memory_kb = 0;
  for (int round = 0; round < settings.rounds; ++round) {
    const double d = run_direct(settings, direct_dir.path());
    const double w = run_worker(settings, server, dir.path(), round,
                                round == settings.rounds - 1 ? &memory_kb : nullptr);
    const double p = run_plain(settings, server.address(), true);
    const double e = run_plain(settings, server.address(), false);
    std::printf("round %d: direct %.1f/s, worker %.1f/s, plain %.1f/s, plain-exec %.1f/s\n", round + 1,
                d, w, p, e);
    std::fflush(stdout);
    direct.push_back(d);
    worker.push_back(w);
    plain.push_back(p);
    plain_exec.push_back(e);
    to_direct.push_back(w / d);
    to_plain.push_back(w / p);
    to_plain_exec.push_back(w / e);
  }
  std::printf("\nmedian jobs/s: direct %.1f, worker %.1f, plain (sh -c) %.1f, plain (exec) %.1f\n",
              median(direct), median(worker), median(plain), median(plain_exec));
  std::printf("median of ratios: worker/direct %.3f (target >= 0.85), worker/plain %.3f "
              "(target > 1), worker/plain-exec %.3f\n",
              median(to_direct), median(to_plain), median(to_plain_exec));
  std::printf("peak resident memory of the worker and its executors: %ld kB in all\n", memory_kb);
  return 0;
}
