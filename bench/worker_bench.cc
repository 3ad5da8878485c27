// SPDX-License-Identifier: Apache-2.0
// Throughput of the gearmand worker against its ceilings and against two
// ways of doing the same jobs.
//
// Every job is a service check of /bin/true. In each round, one after the
// other:
//   direct: N executors fed over their pipes by N threads, as a core feeds
//           them (request, prompt, result file read and removed): the
//           ceiling for the worker, which adds gearmand on top;
//   null:   a worker that runs nothing: 2N threads (as many as the worker's
//           job slots), each with its own gearmand connections, take each
//           job, decode it and submit a canned result at once, the way the
//           worker submits: the ceiling of gearmand and its protocol;
//   worker: fastprobe-worker with N executors on a gearmand of the bench's
//           own on 127.0.0.1; held (SIGSTOP) while the bench fills the queue,
//           then let go (SIGCONT) with the clock, and the results collected
//           from the result queue;
//   worker-300t: the same jobs with time-outs 1, 2, ... 300 in turn, which
//           the worker serves with executors of a few time-out classes;
//   paced:  the worker again, the jobs coming at 100 a second (at most 300
//           of them): a worker that keeps up with its queue, whose free
//           slots wait at gearmand for each job; only its CPU per job counts;
//   instant: the worker row with executors that answer at once without a
//           plugin (the tests' instant_executor): the worker's own ceiling,
//           to hold against the null worker's;
//   plain:  a one-process-per-job worker in the bench: N threads, each with
//           its own gearmand connections, forks a child per job that runs
//           the command line with /bin/sh -c (as system() and popen() run
//           any command line), reads its output, waits, and submits the
//           result in the same format; its threads start with the clock on
//           a full queue;
//   plain-exec: the same, exec'ing the command's words directly (which only
//           works for command lines without shell syntax).
// Jobs per second for each, medians of the rounds, and the ratios per round
// (the rows of a round run one after the other, so a machine shared with
// others loads each ratio's two sides alike). The CPU each job costs in the
// direct and worker rows, per process, and their ratio: what the worker
// reaches on a machine whose CPUs the check processes fill; and the share
// of the machine's CPU time left idle during each (a row held by waits
// rather than by CPU leaves more). Then the resident memory of the worker
// and its executors. With --gearmand-cpu, gearmand has a CPU to itself and
// every other process the remaining ones, as when gearmand runs on a
// machine of its own: the direct and worker rows then share the same CPUs.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/split_command_line.h"
#include "scratch_dir.h"
#include "support/temp_dir.h"
#include "support/worker_bed.h"
#include "worker/check_execution.h"
#include "worker/check_job.h"
#include "worker/check_result_message.h"
#include "worker/local_executor.h"
#include "worker/payload_codec.h"
#include "worker/private_directory.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  int jobs = 400;
  int executors = 4;
  int rounds = 5;
  int gearmand_threads = 2;
  int gearmand_cpu = -1;  // a CPU of gearmand's own, the others for the rest; -1: shared
  bool plain = true;
};

constexpr const char* kUsage =
    "usage: worker_bench [--jobs J] [--executors N] [--rounds R] [--gearmand-threads T]\n"
    "                    [--gearmand-cpu K] [--no-plain]\n"
    "Runs J service checks of /bin/true per round, R rounds, through a gearmand of its own\n"
    "on 127.0.0.1 (T threads): fed directly to N executors, through a null worker that\n"
    "answers at once, through fastprobe-worker with N executors (with one time-out, with\n"
    "time-outs 1..300, with jobs coming at 100 a second, and with executors that answer\n"
    "at once), and through a one-process-per-job worker (left out with --no-plain).\n"
    "Prints jobs per second, their medians and ratios, the CPU per job of each process,\n"
    "and the memory of the worker.\n"
    "With --gearmand-cpu, gearmand runs on CPU K alone and everything else on the other\n"
    "CPUs, as when gearmand has a machine of its own.\n"
    "Defaults: J=400, N=4, R=5, T=2, gearmand on the CPUs of the rest.\n";

constexpr const char* kCommand = "/bin/true";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// With `many_timeouts`, job N has the time-out 1 + N % 300; else 10.
std::string job_text(int sequence, bool many_timeouts) {
  const int timeout = many_timeouts ? 1 + sequence % 300 : 10;
  return "type=service\nresult_queue=check_results\nhost_name=bench" + std::to_string(sequence) +
         "\nservice_description=true\nstart_time=1700000000.000000\n"
         "core_time=1700000000.100000\ntimeout=" + std::to_string(timeout) +
         "\ncommand_line=" + kCommand + "\n\n";
}

// CPU time of a process (all its threads) in milliseconds, with that of
// its reaped children when `children`; 0 when it cannot be read.
double cpu_ms(pid_t pid, bool children) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime, stime, cutime, cstime are 14-17.
  for (int number = 3; number <= 17 && fields >> field; ++number) {
    if (number == 14 || number == 15 || (children && (number == 16 || number == 17))) {
      ticks += std::atof(field.c_str());
    }
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Where the time of a row goes: CPU milliseconds per job of gearmand, of the
// worker process, of its executors with their plugins, and of the bench's
// own threads (the direct feed's, or the collector standing for the core's
// side of gearmand).
struct CpuShare {
  double gearmand = 0;
  double worker = 0;
  double executors = 0;
  double bench = 0;
  double idle = 0;  // share of the machine's CPU time left idle during the row
};

// The machine's CPU time so far, in ticks: idle (with waits for I/O) and in
// all. A row that leaves CPUs idle is held by waits, not by CPU.
struct MachineTime {
  double idle = 0;
  double total = 0;
};

MachineTime machine_time() {
  std::ifstream stat("/proc/stat");
  std::string name;
  stat >> name;
  MachineTime time;
  double value = 0;
  for (int field = 0; field < 8 && stat >> value; ++field) {
    time.total += value;
    if (field == 3 || field == 4) time.idle += value;
  }
  return time;
}

double idle_share(const MachineTime& before) {
  const MachineTime now = machine_time();
  const double total = now.total - before.total;
  return total > 0 ? (now.idle - before.idle) / total : 0;
}

// How the jobs come: with `many_timeouts`, job N has the time-out
// 1 + N % 300; with `per_second`, at that rate (below what the worker can
// do, so that its free slots wait at gearmand for each job), else at once.
struct Feed {
  bool many_timeouts = false;
  int per_second = 0;
};

// The paced row: jobs at this rate, at most this many.
constexpr int kPacedRate = 100;
constexpr int kPacedJobs = 300;

// ---- direct feed ----

double run_direct(const Settings& settings, const std::string& dir, CpuShare* share) {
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
  const auto executors_cpu = [&] {
    double total = 0;
    for (const auto& executor : executors) total += cpu_ms(executor->pid(), true);
    return total;
  };
  const double executors_before = executors_cpu();
  const double bench_before = cpu_ms(getpid(), false);
  const MachineTime machine_before = machine_time();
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
  share->executors = (executors_cpu() - executors_before) / settings.jobs;
  share->bench = (cpu_ms(getpid(), false) - bench_before) / settings.jobs;
  share->idle = idle_share(machine_before);
  for (auto& executor : executors) {
    const std::string path = executor->result_dir();
    executor.reset();
    rmdir(path.c_str());
  }
  if (failures > 0) std::fprintf(stderr, "worker_bench: %d direct checks failed\n", failures.load());
  return settings.jobs / elapsed;
}

// ---- submitting jobs and collecting results over gearmand ----

void submit_all(const std::string& server, int jobs, Feed feed) {
  gearman_client_st* client = gearman_client_create(nullptr);
  gearman_client_add_servers(client, server.c_str());
  gearman_client_set_timeout(client, 5000);
  const auto begin = Clock::now();
  for (int sequence = 0; sequence < jobs; ++sequence) {
    if (feed.per_second > 0) {
      std::this_thread::sleep_until(begin + sequence * std::chrono::microseconds(1000000) /
                                                feed.per_second);
    }
    const std::string payload = encode_payload(job_text(sequence, feed.many_timeouts), nullptr);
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
                            const std::function<void()>& start = [] {}, Feed feed = {}) {
  Collector collector;
  gearman_worker_st* worker = gearman_worker_create(nullptr);
  gearman_worker_add_servers(worker, server.c_str());
  gearman_worker_set_timeout(worker, 200);
  gearman_worker_define_function(worker, "check_results", 13, gearman_function_create(count_result),
                                 0, &collector);
  if (preloaded) submit_all(server, jobs, feed);
  const auto begin = Clock::now();
  start();
  std::thread submitter;
  if (!preloaded) submitter = std::thread(submit_all, server, jobs, feed);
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

// ---- the null worker ----

// One thread of a bench worker: takes "service" jobs from `server` with
// `job` until `done`, submitting results through its own `*client`.
void serve_service_jobs(const std::string& server, gearman_function_fn* job, void* context,
                        gearman_client_st** client, const std::atomic<bool>& done) {
  *client = gearman_client_create(nullptr);
  gearman_client_add_servers(*client, server.c_str());
  gearman_worker_st* worker = gearman_worker_create(nullptr);
  gearman_worker_add_servers(worker, server.c_str());
  gearman_worker_set_timeout(worker, 200);
  gearman_worker_define_function(worker, "service", 7, gearman_function_create(job), 0, context);
  while (!done) gearman_worker_work(worker);
  gearman_worker_free(worker);
  gearman_client_free(*client);
}

// The check a bench job carries (unencrypted, time-out 60 s by default).
bool decode_bench_job(gearman_job_st* job, CheckJob* check) {
  std::string error;
  const std::string_view payload(static_cast<const char*>(gearman_job_workload(job)),
                                 gearman_job_workload_size(job));
  return decode_check_job(payload, nullptr, 60, check, &error);
}

struct NullSlot {
  gearman_client_st* client = nullptr;
  std::string unique_prefix;
  unsigned long long results = 0;
};

gearman_return_t null_job(gearman_job_st* job, void* context) {
  auto* slot = static_cast<NullSlot*>(context);
  CheckJob check;
  if (!decode_bench_job(job, &check)) return GEARMAN_FAIL;
  ResultFileRecord record;
  record.start_time = record.finish_time = wall_clock_seconds();
  record.output = "null\n";
  const std::string result =
      encode_check_result(make_check_result(check, record, "null"), nullptr);
  const std::string unique = slot->unique_prefix + std::to_string(++slot->results);
  gearman_job_handle_t handle;
  gearman_client_do_background(slot->client, check.result_queue.c_str(), unique.c_str(),
                               result.data(), result.size(), handle);
  return GEARMAN_SUCCESS;
}

double run_null(const Settings& settings, const GearmanServer& gearmand, CpuShare* share) {
  const std::string server = gearmand.address();
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  auto slot_body = [&](int index) {
    NullSlot slot;
    slot.unique_prefix = "null-" + std::to_string(getpid()) + "-" + std::to_string(index) + "-" +
                         std::to_string(Clock::now().time_since_epoch().count()) + "-";
    serve_service_jobs(server, null_job, &slot, &slot.client, done);
  };
  double gearmand_before = 0, bench_before = 0;
  const double rate = run_through_gearmand(server, settings.jobs, true, [&] {
    gearmand_before = cpu_ms(gearmand.pid(), false);
    bench_before = cpu_ms(getpid(), false);
    for (int index = 0; index < 2 * settings.executors; ++index) {
      threads.emplace_back(slot_body, index);
    }
  });
  share->gearmand = (cpu_ms(gearmand.pid(), false) - gearmand_before) / settings.jobs;
  share->bench = (cpu_ms(getpid(), false) - bench_before) / settings.jobs;
  done = true;
  for (auto& thread : threads) thread.join();
  return rate;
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
  if (!decode_bench_job(job, &check)) return GEARMAN_FAIL;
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
    serve_service_jobs(server, plain_job, &slot, &slot.client, done);
  };
  const double rate = run_through_gearmand(server, settings.jobs, true, [&] {
    for (int index = 0; index < settings.executors; ++index) threads.emplace_back(slot_body);
  });
  done = true;
  for (auto& thread : threads) thread.join();
  return rate;
}

// ---- the worker ----

// `jobs` of the `feed`; a feed without a pace fills the queue first. With
// `instant`, the worker's executors are the test executor that answers each
// request at once without a plugin.
double run_worker(const Settings& settings, const GearmanServer& server, const std::string& dir,
                  const std::string& name, int jobs, Feed feed, long* memory_kb,
                  CpuShare* share, bool instant = false) {
  const std::vector<std::string> executor =
      instant ? std::vector<std::string>{"--executor",
                                         std::string(TEST_PROGRAMS_DIR) + "/instant_executor"}
              : std::vector<std::string>{};
  WorkerRun worker(dir, name, server, settings.executors, executor);
  // Warm: every slot has its executor before the clock starts. Then the
  // worker is held while the queue fills, and let go with the clock.
  run_through_gearmand(server.address(), settings.executors * 4, false, [] {},
                       Feed{feed.many_timeouts, 0});
  const bool preloaded = feed.per_second == 0;
  if (preloaded) kill(worker.pid(), SIGSTOP);
  const auto executors_cpu = [&] {
    double total = 0;
    for (const pid_t pid : descendants_of(worker.pid())) total += cpu_ms(pid, true);
    return total;
  };
  double gearmand_before = 0, worker_before = 0, executors_before = 0, bench_before = 0;
  MachineTime machine_before;
  const double rate = run_through_gearmand(
      server.address(), jobs, preloaded,
      [&] {
        gearmand_before = cpu_ms(server.pid(), false);
        worker_before = cpu_ms(worker.pid(), false);
        executors_before = executors_cpu();
        bench_before = cpu_ms(getpid(), false);
        machine_before = machine_time();
        if (preloaded) kill(worker.pid(), SIGCONT);
      },
      feed);
  if (share != nullptr) {
    share->gearmand = (cpu_ms(server.pid(), false) - gearmand_before) / jobs;
    share->worker = (cpu_ms(worker.pid(), false) - worker_before) / jobs;
    share->executors = (executors_cpu() - executors_before) / jobs;
    share->bench = (cpu_ms(getpid(), false) - bench_before) / jobs;
    share->idle = idle_share(machine_before);
  }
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
  for (int index = 1; index < argc; ++index) {
    const std::string name = argv[index];
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (name == "--no-plain") {
      settings.plain = false;
      continue;
    }
    int* target = name == "--jobs"               ? &settings.jobs
                  : name == "--executors"        ? &settings.executors
                  : name == "--rounds"           ? &settings.rounds
                  : name == "--gearmand-threads" ? &settings.gearmand_threads
                  : name == "--gearmand-cpu"     ? &settings.gearmand_cpu
                                                 : nullptr;
    char* end = nullptr;
    const long value = index + 1 < argc ? std::strtol(argv[index + 1], &end, 10) : 0;
    const long least = target == &settings.gearmand_cpu ? 0 : 1;
    if (target == nullptr || index + 1 >= argc || *end != '\0' || value < least ||
        value > 1000000) {
      std::fprintf(stderr, "worker_bench: bad argument %s\n%s", name.c_str(), kUsage);
      std::exit(2);
    }
    *target = static_cast<int>(value);
    ++index;
  }
  settings.executors = std::min(settings.executors, 256);
  return settings;
}

double ratio(double part, double whole) { return whole > 0 ? part / whole : 0; }

// gearmand (every thread of it) on CPU `cpu` alone, and this process, with
// everything it starts from now on, on the others. False when the machine
// does not allow it (one CPU, or `cpu` not among ours).
bool give_gearmand_its_cpu(pid_t gearmand, int cpu) {
  cpu_set_t ours;
  if (sched_getaffinity(0, sizeof ours, &ours) != 0 || cpu >= CPU_SETSIZE ||
      !CPU_ISSET(cpu, &ours) || CPU_COUNT(&ours) < 2) {
    return false;
  }
  cpu_set_t alone;
  CPU_ZERO(&alone);
  CPU_SET(cpu, &alone);
  const std::string tasks = "/proc/" + std::to_string(gearmand) + "/task";
  DIR* stream = opendir(tasks.c_str());
  if (stream == nullptr) return false;
  bool pinned = true;
  while (const dirent* entry = readdir(stream)) {
    if (entry->d_name[0] == '.') continue;
    pinned = sched_setaffinity(std::atoi(entry->d_name), sizeof alone, &alone) == 0 && pinned;
  }
  closedir(stream);
  CPU_CLR(cpu, &ours);
  return pinned && sched_setaffinity(0, sizeof ours, &ours) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const Settings settings = parse_settings(argc, argv);
  TempDir dir;
  GearmanServer server(dir.path(), settings.gearmand_threads);
  ScratchDir direct_dir;
  if (settings.gearmand_cpu >= 0 && !give_gearmand_its_cpu(server.pid(), settings.gearmand_cpu)) {
    std::fprintf(stderr, "worker_bench: cannot give gearmand CPU %d alone\n", settings.gearmand_cpu);
    return 1;
  }
  std::printf("%d jobs of %s per round, %d executors, %d rounds, gearmand on %s with %d threads\n",
              settings.jobs, kCommand, settings.executors, settings.rounds,
              server.address().c_str(), settings.gearmand_threads);
  if (settings.gearmand_cpu >= 0) {
    std::printf("gearmand on CPU %d alone, everything else on the other CPUs\n",
                settings.gearmand_cpu);
  }
  std::vector<double> direct, null, worker, mixed, plain, plain_exec;
  std::vector<double> to_direct, to_null, mixed_to_worker, to_plain, to_plain_exec;
  std::vector<double> cpu_direct, cpu_worker, cpu_ratio, paced_gearmand, paced_worker;
  std::vector<double> instant, instant_to_null;
  long memory_kb = 0;
  const int paced_jobs = std::min(settings.jobs, kPacedJobs);
  for (int round = 0; round < settings.rounds; ++round) {
    const bool last = round == settings.rounds - 1;
    CpuShare direct_share;
    const double d = run_direct(settings, direct_dir.path(), &direct_share);
    CpuShare null_share;
    const double n = run_null(settings, server, &null_share);
    CpuShare share;
    const double w = run_worker(settings, server, dir.path(), "bench" + std::to_string(round),
                                settings.jobs, Feed{}, last ? &memory_kb : nullptr, &share);
    const double m = run_worker(settings, server, dir.path(), "mixed" + std::to_string(round),
                                settings.jobs, Feed{true, 0}, nullptr, nullptr);
    CpuShare paced;
    run_worker(settings, server, dir.path(), "paced" + std::to_string(round), paced_jobs,
               Feed{false, kPacedRate}, nullptr, &paced);
    CpuShare instant_share;
    const double i = run_worker(settings, server, dir.path(), "instant" + std::to_string(round),
                                settings.jobs, Feed{}, nullptr, &instant_share, true);
    const double p = settings.plain ? run_plain(settings, server.address(), true) : 0;
    const double e = settings.plain ? run_plain(settings, server.address(), false) : 0;
    std::printf("round %d: direct %.1f/s, null %.1f/s, worker %.1f/s, worker-300t %.1f/s, "
                "plain %.1f/s, plain-exec %.1f/s\n",
                round + 1, d, n, w, m, p, e);
    std::printf("  CPU per job: direct: executors and plugins %.3f ms, feeding threads %.3f ms; "
                "machine idle %.0f %%\n",
                direct_share.executors, direct_share.bench, 100 * direct_share.idle);
    std::printf("  worker: gearmand %.3f ms, worker %.3f ms, executors and plugins %.3f ms, "
                "collector %.3f ms; machine idle %.0f %%\n",
                share.gearmand, share.worker, share.executors, share.bench, 100 * share.idle);
    std::printf("  null: gearmand %.3f ms, null worker and collector %.3f ms\n",
                null_share.gearmand, null_share.bench);
    std::printf("  worker at %d jobs/s: gearmand %.3f ms, worker %.3f ms\n", kPacedRate,
                paced.gearmand, paced.worker);
    std::printf("  worker with instant executors: %.1f/s; gearmand %.3f ms, worker %.3f ms, "
                "executors %.3f ms, collector %.3f ms\n",
                i, instant_share.gearmand, instant_share.worker, instant_share.executors,
                instant_share.bench);
    std::fflush(stdout);
    cpu_direct.push_back(direct_share.executors + direct_share.bench);
    cpu_worker.push_back(share.gearmand + share.worker + share.executors + share.bench);
    cpu_ratio.push_back(ratio(cpu_direct.back(), cpu_worker.back()));
    paced_gearmand.push_back(paced.gearmand);
    instant.push_back(i);
    instant_to_null.push_back(ratio(i, n));
    paced_worker.push_back(paced.worker);
    direct.push_back(d);
    null.push_back(n);
    worker.push_back(w);
    mixed.push_back(m);
    plain.push_back(p);
    plain_exec.push_back(e);
    to_direct.push_back(ratio(w, d));
    to_null.push_back(ratio(w, n));
    mixed_to_worker.push_back(ratio(m, w));
    to_plain.push_back(ratio(w, p));
    to_plain_exec.push_back(ratio(w, e));
  }
  std::printf("\nmedian jobs/s: direct %.1f, null %.1f, worker %.1f, worker-300t %.1f, "
              "plain (sh -c) %.1f, plain (exec) %.1f\n",
              median(direct), median(null), median(worker), median(mixed), median(plain),
              median(plain_exec));
  // The worker row runs a process per check and the null worker none: the
  // target against the null worker is the instant row's, below.
  std::printf("median of ratios: worker/direct %.3f (target >= 0.85), worker/null %.3f, "
              "worker-300t/worker %.3f (target >= 0.5), worker/plain %.3f "
              "(target > 1), worker/plain-exec %.3f\n",
              median(to_direct), median(to_null), median(mixed_to_worker), median(to_plain),
              median(to_plain_exec));
  // With every CPU busy, rates go as the inverse of the CPU each job costs
  // in all: the ratio the worker reaches on a machine it has to itself.
  std::printf("median CPU per job in all: direct %.3f ms, worker %.3f ms (with gearmand and "
              "the collector): direct/worker %.3f\n",
              median(cpu_direct), median(cpu_worker), median(cpu_ratio));
  std::printf("median jobs/s of the worker with instant executors: %.1f, of the null worker "
              "%.1f: ratio %.3f (target >= 0.9)\n",
              median(instant), median(null), median(instant_to_null));
  std::printf("median CPU per job at %d jobs/s: gearmand %.3f ms, worker %.3f ms\n", kPacedRate,
              median(paced_gearmand), median(paced_worker));
  std::printf("peak resident memory of the worker and its executors: %ld kB in all\n", memory_kb);
  return 0;
}
