// Throughput of fastprobe against a bare loop doing the same system work.
//
// Both serve the same four-line protocol and run /bin/true for each request:
// pipe, fork, child set-up (own group, descriptors, stack limit), exec, read
// to end of file, wait, result file with mode and owner, marker. The bare
// loop has nothing else: no time-out, no signal care, no escaping. In each
// round both servers run side by side and take turns request by request,
// all pinned to one CPU (cross-CPU wake-ups are costly on virtual
// machines); the medians of the rounds are compared.
// Then the peak resident memory of fastprobe after the largest request.
//
//   executor_bench [--requests N] [--rounds R] [--cpu C]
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
#include <vector>

#include "common/split_command_line.h"
#include "scratch_dir.h"

namespace {

// ---- the bare loop: the same system work, nothing more ----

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

[[noreturn]] void bare_child(char* command, int output, int input) {
  setpgid(0, 0);
  dup2(output, 1);
  dup2(output, 2);
  dup2(input, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const rlimit stack{33554432, 33554432};
  setrlimit(RLIMIT_STACK, &stack);
  char** words = split_command_line(command);
  execv(words[0], words);
  _exit(127);
}

int bare_server(const char* dir) {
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
    const pid_t pid = fork();
    if (pid == 0) bare_child(command, fds[1], null_fd);
    close(fds[1]);
    close(null_fd);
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

// ---- the driver: plays the core for either server ----

struct Server {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};

Server start_server(const std::vector<std::string>& words) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(2);
  Server server;
  server.pid = fork();
  if (server.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  server.input = in[1];
  server.output = out[0];
  return server;
}

bool wait_prompt(const Server& server) {
  char byte;
  for (;;) {
    const ssize_t count = read(server.output, &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    if (byte == '*') return true;
  }
}

void send_all(const Server& server, const std::string& text) {
  if (write(server.input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::fprintf(stderr, "executor_bench: write to server failed\n");
    std::exit(2);
  }
}

int finish_server(Server& server) {
  close(server.input);
  int status = 0;
  waitpid(server.pid, &status, 0);
  close(server.output);
  return status;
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

struct RoundRates {
  double executor;
  double bare;
};

// One round: both servers run side by side and take turns request by
// request (the first of each pair alternating), so a change in the
// machine's load hits both alike. Requests per second of each.
RoundRates serve_round(const std::vector<std::string>& executor_words,
                       const std::vector<std::string>& bare_words, int requests) {
  Server executor = start_server(executor_words);
  Server bare = start_server(bare_words);
  if (!wait_prompt(executor) || !wait_prompt(bare)) std::exit(2);
  const std::string request = "bench\n\n0.000\n/bin/true\n";
  double executor_seconds = 0, bare_seconds = 0;
  for (int i = 0; i < requests; ++i) {
    if (i % 2 == 0) {
      executor_seconds += timed_request(executor, request);
      bare_seconds += timed_request(bare, request);
    } else {
      bare_seconds += timed_request(bare, request);
      executor_seconds += timed_request(executor, request);
    }
  }
  finish_server(executor);
  finish_server(bare);
  return RoundRates{requests / executor_seconds, requests / bare_seconds};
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--bare-server") == 0) return bare_server(argv[2]);
  int requests = 300, rounds = 7, cpu = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--cpu") == 0) cpu = std::atoi(argv[i + 1]);
  }
  if (cpu < 0) cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // Inherited by both servers and every plugin.
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");

  ScratchDir dir;
  char self[4096];
  const ssize_t self_length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_length <= 0) return 2;
  self[self_length] = '\0';
  const std::vector<std::string> executor = {FASTPROBE_BINARY, dir.path(), "10", "10"};
  const std::vector<std::string> bare = {self, "--bare-server", dir.path()};

  std::printf("%d requests of /bin/true per round, %d rounds, pinned to CPU %d\n", requests, rounds,
              cpu);
  std::printf("%5s %14s %14s %7s\n", "round", "fastprobe/s", "bare loop/s", "ratio");
  std::vector<double> executor_rates, bare_rates, ratios;
  for (int round = 0; round < rounds; ++round) {
    const RoundRates rates = serve_round(executor, bare, requests);
    dir.clear();
    executor_rates.push_back(rates.executor);
    bare_rates.push_back(rates.bare);
    ratios.push_back(rates.executor / rates.bare);
    std::printf("%5d %14.1f %14.1f %7.3f\n", round + 1, rates.executor, rates.bare,
                rates.executor / rates.bare);
    std::fflush(stdout);
  }
  std::printf("median: fastprobe %.1f/s, bare loop %.1f/s, ratio %.3f (target >= 0.9)\n",
              median(executor_rates), median(bare_rates), median(ratios));
  std::printf("peak resident memory of fastprobe (VmHWM): %ld kB (target <= 4096 kB)\n",
              peak_resident_kb(dir.path()));
  dir.clear();
  return 0;
}
