// SPDX-License-Identifier: Apache-2.0
// Throughput of fastprobe against bare loops doing the same system work.
//
// Every server speaks the same four-line protocol and, for each request,
// runs the command line: pipe, child set-up (own group, descriptors, signal
// defaults, stack limit), exec, read to end of file, wait, result file with
// mode and owner, marker. Two bare loops have nothing else (no time-out, no
// escaping): the fork floor starts its child with fork, as the executor once
// did (a shell command through system() in that child), the spawn loop with
// the executor's own spawn_plugin. An optional baseline is another fastprobe
// binary (an earlier build).
//
// Paired rounds: all servers run side by side and take turns request by
// request (the first of each turn rotating), all pinned to one CPU
// (cross-CPU wake-ups are costly on virtual machines); the medians of the
// rounds are compared. Once with /bin/true run directly, once through the
// shell. Then an aggregate run: 1, 2, 4 and 8 servers of a kind at once on
// every CPU, each fed by its own driver thread. Then the peak resident
// memory of fastprobe after the largest request.
//
//   executor_bench [--requests N] [--rounds R] [--cpu C] [--baseline PATH]
//                  [--aggregate-requests N] [--aggregate-rounds R]
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/split_command_line.h"
#include "runner/plugin_spawn.h"
#include "runner/shell_choice.h"
#include "executor_server.h"
#include "scratch_dir.h"

namespace {

// ---- the bare loops: the same system work, nothing more ----

char line_buffer[4096];
size_t line_start = 0, line_end = 0;

// Reads one line (line feed included) into `out`; false at end of input.
bool bare_read_line(char* out, size_t size) {
  size_t length = 0;
  while (length + 1 < size) {
    if (line_start == line_end) {
      const ssize_t count = read(0, line_buffer, sizeof line_buffer);
      if (count <= 0) return length > 0 ? (out[length] = '\0', true) : false;
      line_start = 0;
      line_end = static_cast<size_t>(count);
    }
    const char c = line_buffer[line_start++];
    out[length++] = c;
    if (c == '\n') break;
  }
  out[length] = '\0';
  return true;
}

// The child of the fork floor: the set-up the executor's forked child did.
[[noreturn]] void bare_fork_child(char* command, bool shell, int output, int input) {
  if (geteuid() == 0 && (setgid(getgid()) != 0 || setuid(getuid()) != 0)) _exit(127);
  setpgid(0, 0);
  dup2(output, 1);
  dup2(output, 2);
  dup2(input, 0);
  close(output);
  close(input);
  for (const int signal_number : {SIGALRM, SIGINT, SIGQUIT, SIGTERM}) signal(signal_number, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const rlimit stack{33554432, 33554432};
  setrlimit(RLIMIT_STACK, &stack);
  if (shell) {
    const int status = system(command);
    _exit((status & 0x7f) != 0 ? 127 : (status >> 8) & 0xff);
  }
  char** words = split_command_line(command);
  execv(words[0], words);
  _exit(127);
}

pid_t bare_start(bool use_fork, char* command, int output, int input) {
  const bool shell = needs_shell(command);
  if (!use_fork) return spawn_plugin(PluginLaunch{command, shell, output, input});
  const pid_t pid = fork();
  if (pid == 0) bare_fork_child(command, shell, output, input);
  return pid;
}

int bare_server(const char* dir, bool use_fork) {
  static char host[256], service[512], latency[16], command[1024], output[16384];
  static char path[260], content[40960];
  for (;;) {
    if (write(1, "*", 1) != 1) return 1;
    if (!bare_read_line(host, sizeof host) || !bare_read_line(service, sizeof service) ||
        !bare_read_line(latency, sizeof latency) || !bare_read_line(command, sizeof command)) {
      return 0;
    }
    timespec start{}, finish{};
    clock_gettime(CLOCK_REALTIME, &start);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 1;
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = bare_start(use_fork, command, fds[1], null_fd);
    close(fds[1]);
    close(null_fd);
    if (pid < 0) return 1;
    setpgid(pid, pid);
    size_t filled = 0;
    ssize_t count;
    while (filled < sizeof output - 1 &&
           (count = read(fds[0], output + filled, sizeof output - 1 - filled)) > 0) {
      filled += static_cast<size_t>(count);
    }
    output[filled] = '\0';
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    clock_gettime(CLOCK_REALTIME, &finish);
    std::snprintf(path, sizeof path, "%s/cXXXXXX", dir);
    const int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) return 1;
    fchmod(fd, 0600);
    const int length = std::snprintf(
        content, sizeof content,
        "host_name=%s### Check result created by fastprobe(%d)\nlatency=%sstart_time=%ld.%03ld\n"
        "finish_time=%ld.%03ld\nreturn_code=%d\noutput=%s\n",
        host, getpid(), latency, static_cast<long>(start.tv_sec), start.tv_nsec / 1000000,
        static_cast<long>(finish.tv_sec), finish.tv_nsec / 1000000, WEXITSTATUS(status), output);
    if (write(fd, content, static_cast<size_t>(length)) != length) return 1;
    if (fchown(fd, getuid(), getgid()) != 0) return 1;
    close(fd);
    std::strcat(path, ".ok");
    const int marker = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (marker >= 0) {
      if (fchown(marker, getuid(), getgid()) != 0) return 1;
      close(marker);
    }
  }
}

// ---- the driver: plays the core for every server ----

void send_all(const Server& server, const std::string& text) {
  if (write(server.input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::fprintf(stderr, "executor_bench: write to server failed\n");
    std::exit(2);
  }
}

// Seconds one request takes, from sending it to the next prompt.
double timed_request(const Server& server, const std::string& request) {
  const auto begin = std::chrono::steady_clock::now();
  send_all(server, request);
  if (!wait_prompt(server)) {
    std::fprintf(stderr, "executor_bench: server ended early\n");
    std::exit(2);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

std::string request_for(const std::string& command_line) {
  return "bench\n\n0.000\n" + command_line + "\n";
}

// One paired round: the servers run side by side and take turns request by
// request (the first of each turn rotating), so a change in the machine's
// load hits all alike. Requests per second of each.
std::vector<double> serve_round(const std::vector<std::vector<std::string>>& kinds,
                                const std::string& request, int requests) {
  std::vector<Server> servers;
  for (const auto& words : kinds) servers.push_back(start_server(words));
  for (const auto& server : servers) {
    if (!wait_prompt(server)) std::exit(2);
  }
  std::vector<double> seconds(servers.size(), 0.0);
  for (int i = 0; i < requests; ++i) {
    for (size_t k = 0; k < servers.size(); ++k) {
      const size_t which = (k + static_cast<size_t>(i)) % servers.size();
      seconds[which] += timed_request(servers[which], request);
    }
  }
  std::vector<double> rates;
  for (size_t k = 0; k < servers.size(); ++k) {
    finish_server(servers[k]);
    rates.push_back(requests / seconds[k]);
  }
  return rates;
}

// `count` servers of one kind at once, each fed by a thread of its own;
// requests per second of them all together.
double aggregate_rate(const std::vector<std::string>& words, int count, int requests,
                      const std::string& request) {
  std::vector<Server> servers;
  for (int i = 0; i < count; ++i) servers.push_back(start_server(words));
  for (const auto& server : servers) {
    if (!wait_prompt(server)) std::exit(2);
  }
  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> drivers;
  for (const auto& server : servers) {
    drivers.emplace_back([&server, requests, &request] {
      for (int i = 0; i < requests; ++i) timed_request(server, request);
    });
  }
  for (auto& driver : drivers) driver.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  for (auto& server : servers) finish_server(server);
  return count * requests / seconds;
}

// VmHWM of fastprobe after a request that fills every buffer (16383 bytes
// of line feeds, escaped to twice that) and a few plain ones.
long peak_resident_kb(const std::string& dir) {
  Server server = start_server({FASTPROBE_BINARY, dir, "10", "10"});
  wait_prompt(server);
  send_all(server, "bench\n\n0.000\nhead -c 20000 /dev/zero | tr '\\0' '\\n' | sed 's/^/x/'\n");
  wait_prompt(server);
  for (int i = 0; i < 20; ++i) {
    send_all(server, "bench\nservice\n0.000\n/bin/true\n");
    wait_prompt(server);
  }
  std::ifstream status("/proc/" + std::to_string(server.pid) + "/status");
  std::string line;
  long kb = -1;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) kb = std::atol(line.c_str() + 6);
  }
  finish_server(server);
  return kb;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Options {
  int requests = 300;
  int rounds = 7;
  int cpu = -1;
  std::string baseline;
  int aggregate_requests = 300;
  int aggregate_rounds = 3;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--requests") options.requests = std::atoi(value);
    else if (name == "--rounds") options.rounds = std::atoi(value);
    else if (name == "--cpu") options.cpu = std::atoi(value);
    else if (name == "--baseline") options.baseline = value;
    else if (name == "--aggregate-requests") options.aggregate_requests = std::atoi(value);
    else if (name == "--aggregate-rounds") options.aggregate_rounds = std::atoi(value);
  }
  return options;
}

struct Kind {
  std::string name;
  std::vector<std::string> words;
};

// The paired rounds for one command line; every kind's rate against the
// first (fastprobe) in each round, then the medians.
void paired_rounds(const std::vector<Kind>& kinds, const std::string& command_line,
                   const Options& options, ScratchDir& dir) {
  std::printf("\n%s: %d requests per round, %d rounds\n%5s", command_line.c_str(), options.requests,
              options.rounds, "round");
  for (const auto& kind : kinds) std::printf(" %14s", (kind.name + "/s").c_str());
  for (size_t k = 1; k < kinds.size(); ++k) std::printf(" %12s", ("vs " + kinds[k].name).c_str());
  std::printf("\n");
  std::vector<std::vector<std::string>> words;
  for (const auto& kind : kinds) words.push_back(kind.words);
  std::vector<std::vector<double>> rates(kinds.size()), ratios(kinds.size());
  for (int round = 0; round < options.rounds; ++round) {
    const std::vector<double> round_rates = serve_round(words, request_for(command_line), options.requests);
    dir.clear();
    std::printf("%5d", round + 1);
    for (size_t k = 0; k < kinds.size(); ++k) {
      rates[k].push_back(round_rates[k]);
      std::printf(" %14.1f", round_rates[k]);
    }
    for (size_t k = 1; k < kinds.size(); ++k) {
      ratios[k].push_back(round_rates[0] / round_rates[k]);
      std::printf(" %12.3f", round_rates[0] / round_rates[k]);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("median");
  for (size_t k = 0; k < kinds.size(); ++k) std::printf(" %14.1f", median(rates[k]));
  for (size_t k = 1; k < kinds.size(); ++k) std::printf(" %12.3f", median(ratios[k]));
  std::printf("\n");
}

// 1, 2, 4 and 8 servers of each kind at once, unpinned; the kinds take turns
// within each round. Medians of the rounds.
void aggregate_runs(const std::vector<Kind>& kinds, const Options& options, ScratchDir& dir) {
  std::printf("\naggregate: /bin/true, %d requests per server, %d rounds, every CPU\n%9s",
              options.aggregate_requests, options.aggregate_rounds, "servers");
  for (const auto& kind : kinds) std::printf(" %14s", (kind.name + "/s").c_str());
  for (size_t k = 1; k < kinds.size(); ++k) std::printf(" %12s", ("vs " + kinds[k].name).c_str());
  std::printf("\n");
  for (const int count : {1, 2, 4, 8}) {
    std::vector<std::vector<double>> rates(kinds.size());
    for (int round = 0; round < options.aggregate_rounds; ++round) {
      for (size_t k = 0; k < kinds.size(); ++k) {
        const size_t which = (k + static_cast<size_t>(round)) % kinds.size();
        rates[which].push_back(aggregate_rate(kinds[which].words, count, options.aggregate_requests,
                                              request_for("/bin/true")));
        dir.clear();
      }
    }
    std::printf("%9d", count);
    for (size_t k = 0; k < kinds.size(); ++k) std::printf(" %14.1f", median(rates[k]));
    for (size_t k = 1; k < kinds.size(); ++k) std::printf(" %12.3f", median(rates[0]) / median(rates[k]));
    std::printf("\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--bare-server") == 0) {
    return bare_server(argv[2], std::strcmp(argv[3], "fork") == 0);
  }
  Options options = parse_options(argc, argv);
  cpu_set_t every_cpu;
  sched_getaffinity(0, sizeof every_cpu, &every_cpu);
  if (options.cpu < 0) options.cpu = sched_getcpu();
  cpu_set_t one_cpu;
  CPU_ZERO(&one_cpu);
  CPU_SET(options.cpu, &one_cpu);
  // Inherited by every server and every plugin.
  if (sched_setaffinity(0, sizeof one_cpu, &one_cpu) != 0) std::perror("sched_setaffinity");

  ScratchDir dir;
  char self[4096];
  const ssize_t self_length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_length <= 0) return 2;
  self[self_length] = '\0';
  std::vector<Kind> kinds = {
      {"fastprobe", {FASTPROBE_BINARY, dir.path(), "10", "10"}},
      {"fork floor", {self, "--bare-server", dir.path(), "fork"}},
      {"spawn loop", {self, "--bare-server", dir.path(), "spawn"}},
  };
  if (!options.baseline.empty()) kinds.push_back({"baseline", {options.baseline, dir.path(), "10", "10"}});

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("pinned to CPU %d; load average %.2f %.2f %.2f\n", options.cpu, load[0], load[1], load[2]);
  paired_rounds(kinds, "/bin/true", options, dir);
  paired_rounds(kinds, "/bin/true 'through the shell'", options, dir);
  std::printf("targets: fastprobe >= 1.5 x fork floor direct, >= 1.25 x through the shell; "
              ">= 0.9 x spawn loop\n");

  if (options.aggregate_rounds > 0) {
    sched_setaffinity(0, sizeof every_cpu, &every_cpu);
    // fastprobe against the fork floor (and the baseline, an earlier fastprobe).
    std::vector<Kind> aggregate_kinds = {kinds[0], kinds[1]};
    if (!options.baseline.empty()) aggregate_kinds.push_back(kinds[3]);
    aggregate_runs(aggregate_kinds, options, dir);
    std::printf("target: fastprobe with 8 servers >= 1.8 x the fork-based executor\n");
    sched_setaffinity(0, sizeof one_cpu, &one_cpu);
  }

  getloadavg(load, 3);
  std::printf("\nload average at the end %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("peak resident memory of fastprobe (VmHWM): %ld kB (target <= 4096 kB)\n",
              peak_resident_kb(dir.path()));
  dir.clear();
  return 0;
}
