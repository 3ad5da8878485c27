// SPDX-License-Identifier: Apache-2.0
// Benchmark of the built-in ICMP check, driven through the executor the way
// the core drives it, inside a private network test bed.
//
//   icmp_bench [--rounds N] [--cpu N]
//
// Needs root. Runs at nice -20. The program moves itself into a network namespace of its own,
// builds the test bed (namespaces that die with this process) and sends
// nothing anywhere else. For 1, 10 and 100 targets at three round trips
// (the client namespace's loopback, and responder hosts answering after 1 ms
// and after 10 ms) it measures, interleaved within every round:
//   floor a   a raw-socket loop that sends a target its next request as soon
//             as its previous reply is in: packets x round trip;
//   passes    the same loop in passes over all targets, each pass begun when
//             every reply of the one before is in (the built-in's shape);
//   default   the built-in check with its default pacing, through the executor;
//   floor b   the same raw-socket loop sending every request back to back;
//   burst     the built-in check with -i 0 -I 0, through the executor;
//   fping     fping -c 5 -p 0 -i 0 -t 500 -q run as a plugin by the executor;
//   in-proc   the built-in check called in this process (no executor);
//   empty     the built-in check with -n 0 through the executor (loopback
//             only): what a check costs besides its probes.
// The same kinds of host over IPv6, for 1 and 10 targets (a hundred IPv6
// literals do not fit the executor's 1023-byte command line): ::1 and
// 2001:db8:1:ff::1 onwards on the client's loopback device, and responder
// hosts in 2001:db8:3:1::/64 after 1 and 10 ms; there the built-in check
// (default, burst, in-process) runs against fping -6 as a plugin, without the
// raw-socket floors.
// A sample is the mean time of a batch of checks, from writing the request to
// reading the executor's next prompt (which follows the result file and its
// marker); the tables show the median sample over the rounds. Every check's
// result file, marker and return code are read back after its sample.
//
// Heap allocations and process starts are counted by interposing the
// allocator and fork/system/posix_spawn in this program (not under the
// sanitizers), around in-process runs of the built-in check with 1 and with
// 20 packets per target.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "icmp/echo_request.h"
#include "icmp/icmp_check.h"
#include "runner/signal_dispatcher.h"
#include "netbed/bed_process_support.h"
#include "netbed/net_bed_support.h"
#include "support/result_files.h"
#include "support/temp_dir.h"

// ---------------------------------------------------------------------------
// Counters of heap allocations and process starts in this process.

namespace {
unsigned long allocation_count = 0;
unsigned long process_start_count = 0;
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCounting = false;
#else
constexpr bool kCounting = true;

template <typename Function>
Function next_symbol(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);

void* malloc(size_t size) noexcept {
  ++allocation_count;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  ++allocation_count;
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) noexcept {
  ++allocation_count;
  return __libc_realloc(pointer, size);
}

pid_t fork() noexcept {
  ++process_start_count;
  static auto real = next_symbol<pid_t (*)()>("fork");
  return real();
}
int system(const char* command) {
  ++process_start_count;
  static auto real = next_symbol<int (*)(const char*)>("system");
  return real(command);
}
int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[],
                char* const envp[]) noexcept {
  ++process_start_count;
  static auto real = next_symbol<decltype(&posix_spawn)>("posix_spawn");
  return real(pid, path, actions, attributes, argv, envp);
}
int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[],
                 char* const envp[]) noexcept {
  ++process_start_count;
  static auto real = next_symbol<decltype(&posix_spawnp)>("posix_spawnp");
  return real(pid, file, actions, attributes, argv, envp);
}
}
#endif

namespace {

constexpr int kPackets = 5;
constexpr int kCheckLimitMs = 15000;
constexpr int kFloorLimitMs = 3000;
// The executor reads a command line of at most 1023 bytes with its line feed.
constexpr size_t kMaxCommandLine = 1022;

volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// ---------------------------------------------------------------------------
// The bed: the standard test bed plus responder hosts for the benchmark.

// Text of `address` (host order) in the short a.b form that inet_addr and
// fping read: 203.0.113.8 is "203.28936". A hundred of them fit one command
// line; a hundred dotted quads do not.
std::string short_form(in_addr_t address) {
  return std::to_string(address >> 24) + "." + std::to_string(address & 0xffffff);
}

in_addr_t host_address(const char* dotted) { return ntohl(inet_addr(dotted)); }

struct HostSet {
  const char* label;
  int delay_ms;                      // -1: kernel echo on loopback
  std::vector<in_addr_t> addresses;  // host order, 100 of them; empty for IPv6
  std::vector<std::string> texts6;   // IPv6 sets: the literals, 10 of them
  bool ipv6() const { return !texts6.empty(); }
};

// Loopback: 127.0.0.1 to .100 in the client namespace. Responder hosts after
// 1 ms: 203.0.113.128 to .230 without the router's .201 to .203; after 10 ms:
// 203.0.113.8 to .107.
std::vector<HostSet> host_sets() {
  HostSet loopback{"loopback", -1, {}, {}};
  HostSet late1{"1 ms", 1, {}, {}};
  HostSet late10{"10 ms", 10, {}, {}};
  for (in_addr_t i = 1; i <= 100; ++i) loopback.addresses.push_back(host_address("127.0.0.0") + i);
  for (in_addr_t i = 128; late1.addresses.size() < 100; ++i) {
    if (i < 201 || i > 203) late1.addresses.push_back(host_address("203.0.113.0") + i);
  }
  for (in_addr_t i = 8; i < 108; ++i) late10.addresses.push_back(host_address("203.0.113.0") + i);
  HostSet loopback6{"IPv6 loopback", -1, {}, {"::1"}};
  HostSet late1_6{"IPv6 1 ms", 1, {}, {}};
  HostSet late10_6{"IPv6 10 ms", 10, {}, {}};
  // ::1 and nine more addresses on the client's loopback device.
  for (int i = 1; i <= 10; ++i) {
    const std::string hex(1, "0123456789abcdef"[i]);
    if (i < 10) loopback6.texts6.push_back("2001:db8:1:ff::" + hex);
    late1_6.texts6.push_back("2001:db8:3:1::1:" + hex);
    late10_6.texts6.push_back("2001:db8:3:1::a:" + hex);
  }
  return {loopback, late1, late10, loopback6, late1_6, late10_6};
}

std::vector<std::string> responder_rules(const std::vector<HostSet>& sets) {
  std::vector<std::string> rules;
  for (const HostSet& set : sets) {
    if (set.delay_ms < 0) continue;
    for (in_addr_t address : set.addresses) {
      in_addr dotted{htonl(address)};
      rules.push_back(std::string(inet_ntoa(dotted)) + "=r@" + std::to_string(set.delay_ms));
    }
    for (const std::string& text : set.texts6) {
      rules.push_back(text + "=r@" + std::to_string(set.delay_ms));
    }
  }
  return rules;
}

bool ip_batch(const NetBed& bed, BedHost host, const std::string& commands, std::string& error) {
  CommandResult result =
      run_command({find_system_program("ip"), "-batch", "-"}, bed.netns_fd(host), 10000, commands);
  if (result.finished && result.exit_code == 0) return true;
  error = "ip -batch failed: " + result.output;
  return false;
}

// The router forwards the benchmark's 203.0.113.0/24 hosts to the responder
// namespace, which takes them as local; the router's more specific routes for
// .201 to .203 stay in force.
bool route_bench_hosts(const NetBed& bed, std::string& error) {
  return ip_batch(bed, BedHost::router,
                  "route add 203.0.113.128/25 via 198.18.0.2\n"
                  "route add 203.0.113.8/29 via 198.18.0.2\n"
                  "route add 203.0.113.16/28 via 198.18.0.2\n"
                  "route add 203.0.113.32/27 via 198.18.0.2\n"
                  "route add 203.0.113.64/26 via 198.18.0.2\n",
                  error) &&
         ip_batch(bed, BedHost::responder, "route add local 203.0.113.0/24 dev lo\n", error) &&
         ip_batch(bed, BedHost::client, "route add local 2001:db8:1:ff::/64 dev lo\n", error);
}

// Enters a network namespace for the life of the object.
class NetnsVisit {
 public:
  explicit NetnsVisit(int netns_fd) : home_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    entered_ = home_.get() >= 0 && setns(netns_fd, CLONE_NEWNET) == 0;
  }
  ~NetnsVisit() {
    if (entered_ && setns(home_.get(), CLONE_NEWNET) != 0) {
      std::perror("icmp_bench: cannot return to its own namespace");
      std::abort();
    }
  }
  NetnsVisit(const NetnsVisit&) = delete;
  NetnsVisit& operator=(const NetnsVisit&) = delete;
  bool entered() const { return entered_; }

 private:
  ScopedFd home_;
  bool entered_ = false;
};

// ---------------------------------------------------------------------------
// The floor: a minimal raw-socket checker.

class FloorChecker {
 public:
  // Opens the socket in the client namespace: echo replies only, and room for
  // every reply of a burst.
  bool open(int netns_fd) {
    NetnsVisit visit(netns_fd);
    if (!visit.entered()) return false;
    socket_.reset(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (socket_.get() < 0) return false;
    icmp_filter filter{~(1u << ICMP_ECHOREPLY)};
    const int buffer = 8 << 20;
    return setsockopt(socket_.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter) == 0 &&
           setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) == 0;
  }
  void close() { socket_.reset(); }

  // Every target gets its next request as soon as its previous reply is in.
  std::optional<double> paced(const std::vector<in_addr_t>& targets) {
    return measure(targets, Shape::per_target);
  }
  // Passes over the targets, each begun as soon as every reply of the one
  // before is in: the shape of the built-in check's schedule.
  std::optional<double> passes(const std::vector<in_addr_t>& targets) {
    return measure(targets, Shape::passes);
  }
  // Every request leaves at once; then all replies are awaited.
  std::optional<double> burst(const std::vector<in_addr_t>& targets) {
    return measure(targets, Shape::burst);
  }

 private:
  enum class Shape { per_target, passes, burst };

  std::optional<double> measure(const std::vector<in_addr_t>& targets, Shape shape) {
    ++identifier_;
    const size_t expected = targets.size() * kPackets;
    seen_.assign(expected, 0);
    addresses_.clear();
    for (in_addr_t address : targets) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(address);
      addresses_.push_back(to);
    }
    drain();
    const long long start = now_ns();
    const int first_passes = shape == Shape::burst ? kPackets : 1;
    for (int pass = 0; pass < first_passes; ++pass) {
      for (size_t t = 0; t < targets.size(); ++t) send(t * kPackets + pass);
    }
    size_t received = 0;
    while (received < expected) {
      const long long left_ms = kFloorLimitMs - (now_ns() - start) / 1000000;
      if (left_ms <= 0) return std::nullopt;
      pollfd watched{socket_.get(), POLLIN, 0};
      if (poll(&watched, 1, static_cast<int>(left_ms)) <= 0) continue;
      size_t sequence;
      while (receive(sequence)) {
        if (sequence >= expected || seen_[sequence]) continue;
        seen_[sequence] = 1;
        ++received;
        const size_t pass = sequence % kPackets;
        if (shape == Shape::per_target && pass + 1 < kPackets) send(sequence + 1);
        // The last reply of a pass starts the next one.
        if (shape == Shape::passes && pass + 1 < kPackets && received % targets.size() == 0) {
          for (size_t t = 0; t < targets.size(); ++t) send(t * kPackets + pass + 1);
        }
      }
    }
    return (now_ns() - start) / 1000.0;
  }

  void send(size_t sequence) {
    TimeStamp now{};
    read_time_stamp(&now);
    build_echo_request(packet_.data(), packet_.size(), identifier_, static_cast<uint16_t>(sequence),
                       now, 0);
    const sockaddr_in& to = addresses_[sequence / kPackets];
    sendto(socket_.get(), packet_.data(), packet_.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
  }

  // One echo reply of this checker, if one is waiting.
  bool receive(size_t& sequence) {
    for (;;) {
      const ssize_t n = recv(socket_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n <= 0) return false;
      const size_t header = static_cast<size_t>(buffer_[0] & 0x0f) * 4;
      if (static_cast<size_t>(n) < header + 8 || buffer_[header] != ICMP_ECHOREPLY) continue;
      if ((buffer_[header + 4] << 8 | buffer_[header + 5]) != identifier_) continue;
      sequence = static_cast<size_t>(buffer_[header + 6] << 8 | buffer_[header + 7]);
      return true;
    }
  }

  void drain() {
    size_t ignored;
    while (receive(ignored)) {
    }
  }

  ScopedFd socket_;
  uint16_t identifier_ = static_cast<uint16_t>(getpid() ^ 0x5a5a);
  std::array<uint8_t, 64> packet_{};
  std::array<uint8_t, 4096> buffer_{};
  std::vector<uint8_t> seen_;
  std::vector<sockaddr_in> addresses_;
};

// ---------------------------------------------------------------------------
// The executor, driven as the core drives it.

struct CheckSample {
  double elapsed_us = 0;
  int return_code = -1;
};

class ExecutorDriver {
 public:
  bool start(int netns_fd, std::string& error) {
    SpawnOptions options;
    options.netns_fd = netns_fd;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    if (!process_.start({FASTPROBE_BINARY, results_.path(), "10", "10"}, options, error)) {
      return false;
    }
    if (!await_prompt()) {
      error = "no first prompt from the executor";
      return false;
    }
    return true;
  }

  // One host check; false when the executor did not answer in time or left
  // no complete result.
  bool check(const std::string& command_line, CheckSample& sample) {
    const std::string request = "bench\n\n0.000\n" + command_line + "\n";
    const long long start = now_ns();
    if (!write_all(request) || !await_prompt()) return false;
    sample.elapsed_us = (now_ns() - start) / 1000.0;
    return take_result(sample);
  }

 private:
  bool write_all(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(process_.stdin_fd(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool await_prompt() {
    const long long deadline = now_ns() + kCheckLimitMs * 1000000LL;
    for (;;) {
      const long long left_ms = (deadline - now_ns()) / 1000000;
      if (left_ms <= 0) return false;
      pollfd watched{process_.stdout_fd(), POLLIN, 0};
      const int ready = poll(&watched, 1, static_cast<int>(left_ms));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char byte;
      const ssize_t n = read(process_.stdout_fd(), &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (byte == '*') return true;
    }
  }

  // Reads the one result file with its marker and removes both.
  bool take_result(CheckSample& sample) {
    const std::vector<ResultFile> files = read_result_files(results_.path());
    if (files.size() != 1 || !files[0].has_marker) return false;
    const std::string code = result_field(files[0].content, "return_code");
    sample.return_code = code.empty() ? -1 : std::atoi(code.c_str());
    unlink(files[0].path.c_str());
    unlink((files[0].path + ".ok").c_str());
    return true;
  }

  TempDir results_;
  ChildProcess process_;
};

// ---------------------------------------------------------------------------
// The built-in check in this process.

struct InProcessRun {
  double elapsed_us = 0;
  int return_code = -1;
  unsigned long allocations = 0;
  unsigned long process_starts = 0;
};

InProcessRun run_in_process(int netns_fd, const std::string& command_line) {
  static char output[16384];
  std::vector<std::string> words;
  size_t from = 0;
  while (from < command_line.size()) {
    const size_t end = std::min(command_line.find(' ', from), command_line.size());
    if (end > from) words.push_back(command_line.substr(from, end - from));
    from = end + 1;
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  InProcessRun run;
  NetnsVisit visit(netns_fd);
  if (!visit.entered()) return run;
  const unsigned long allocations = allocation_count;
  const unsigned long starts = process_start_count;
  const long long start = now_ns();
  run.return_code =
      builtin_icmp_check(static_cast<int>(words.size()), argv.data(), output, sizeof output);
  run.elapsed_us = (now_ns() - start) / 1000.0;
  run.allocations = allocation_count - allocations;
  run.process_starts = process_start_count - starts;
  return run;
}

// ---------------------------------------------------------------------------
// The measurements.

enum Method {
  kFloorPaced,
  kFloorPasses,
  kDefault,
  kInProcess,
  kFloorBurst,
  kBurst,
  kFping,
  kEmpty,
  kMethods
};

struct Series {
  std::vector<double> samples_us;  // one mean per round
  int failures = 0;                // missing results, timeouts, non-OK codes
};

struct Config {
  const HostSet* set;
  size_t targets;
  std::vector<in_addr_t> addresses;
  std::string hosts;        // short forms, blank-separated
  std::string fping_hosts;  // the hosts, or -f with a file of them
  std::array<Series, kMethods> series;
};

class Bench {
 public:
  Bench(const NetBed& bed, ExecutorDriver& executor, const std::string& fping)
      : bed_(bed), executor_(executor), fping_(fping) {}

  void add_config(const HostSet& set, size_t targets) {
    Config config;
    config.set = &set;
    config.targets = targets;
    if (set.ipv6()) {
      for (size_t i = 0; i < targets; ++i) {
        if (!config.hosts.empty()) config.hosts += ' ';
        config.hosts += set.texts6[i];
      }
      config.fping_hosts = "-6 " + config.hosts;
      configs_.push_back(config);
      return;
    }
    config.addresses.assign(set.addresses.begin(), set.addresses.begin() + targets);
    for (in_addr_t address : config.addresses) {
      if (!config.hosts.empty()) config.hosts += ' ';
      config.hosts += short_form(address);
    }
    config.fping_hosts = config.hosts;
    if (fping_command(config.hosts).size() > kMaxCommandLine) {
      const std::string path = lists_.file("targets-" + std::to_string(configs_.size()));
      std::ofstream list(path);
      for (in_addr_t address : config.addresses) list << short_form(address) << '\n';
      config.fping_hosts = "-f " + path;
    }
    configs_.push_back(config);
  }

  void run_round(int round) {
    for (Config& config : configs_) {
      for (int i = 0; i < kMethods && !stop_requested; ++i) {
        const auto method = static_cast<Method>((i + round) % kMethods);
        measure(config, method);
      }
    }
  }

  const std::vector<Config>& configs() const { return configs_; }

 private:
  std::string fping_command(const std::string& hosts) const {
    return fping_ + " -c 5 -p 0 -i 0 -t 500 -q " + hosts;
  }

  static int batch_size(const Config& config) {
    if (config.set->delay_ms < 0) return 40;
    return config.set->delay_ms < 10 ? 10 : 4;
  }

  void measure(Config& config, Method method) {
    Series& series = config.series[method];
    if (method == kFping && fping_.empty()) return;
    if (method == kEmpty && config.set->delay_ms >= 0) return;
    if (method == kFloorPaced || method == kFloorPasses || method == kFloorBurst) {
      if (config.set->ipv6()) return;  // the floors speak IPv4 only
      if (!floor_.open(bed_.netns_fd(BedHost::client))) {
        ++series.failures;
        return;
      }
    }
    const int batch = batch_size(config);
    double total_us = 0;
    int done = 0;
    // A failed check (a lost reply waits out the time-out) ends its batch.
    for (int i = 0; i < batch && !stop_requested; ++i) {
      std::optional<double> elapsed = once(config, method);
      if (!elapsed) {
        ++series.failures;
        break;
      }
      total_us += *elapsed;
      ++done;
    }
    floor_.close();
    if (done > 0) series.samples_us.push_back(total_us / done);
  }

  // One check of `method`; nothing when it failed or did not end OK.
  std::optional<double> once(const Config& config, Method method) {
    const std::string builtin = "/check_icmp ";
    switch (method) {
      case kFloorPaced:
        return floor_.paced(config.addresses);
      case kFloorPasses:
        return floor_.passes(config.addresses);
      case kFloorBurst:
        return floor_.burst(config.addresses);
      case kInProcess: {
        InProcessRun run = run_in_process(bed_.netns_fd(BedHost::client), builtin + config.hosts);
        if (run.return_code != 0) return std::nullopt;
        return run.elapsed_us;
      }
      case kDefault:
        return executor_check(builtin + config.hosts, 0);
      case kBurst:
        return executor_check(builtin + "-i0 -I0 " + config.hosts, 0);
      case kEmpty:
        // Without probes every target counts as down: CRITICAL.
        return executor_check(builtin + "-n0 " + config.hosts, 2);
      case kFping:
        return executor_check(fping_command(config.fping_hosts), 0);
      default:
        return std::nullopt;
    }
  }

  std::optional<double> executor_check(const std::string& command_line, int expected_code) {
    CheckSample sample;
    if (!executor_.check(command_line, sample) || sample.return_code != expected_code) {
      return std::nullopt;
    }
    return sample.elapsed_us;
  }

  const NetBed& bed_;
  ExecutorDriver& executor_;
  std::string fping_;
  FloorChecker floor_;
  TempDir lists_;
  std::vector<Config> configs_;
};

// ---------------------------------------------------------------------------
// Reports.

std::string ms(const Series& series) {
  if (series.samples_us.empty()) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", median(series.samples_us) / 1000);
  return text;
}

std::string ratio(const Series& numerator, const Series& denominator) {
  if (numerator.samples_us.empty() || denominator.samples_us.empty()) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f",
                median(numerator.samples_us) / median(denominator.samples_us));
  return text;
}

std::string per_second(const Series& series) {
  if (series.samples_us.empty()) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", 1e6 / median(series.samples_us));
  return text;
}

void print_tables(const std::vector<Config>& configs, int rounds) {
  std::printf("\nMedian of %d rounds; times in ms per check.\n\n", rounds);
  std::printf("(a) default pacing against packets x round trip\n\n");
  std::printf(
      "| targets | round trip | floor a | built-in | built-in / floor a | in-process | floor a "
      "in passes | built-in / passes |\n");
  std::printf("|---:|---|---:|---:|---:|---:|---:|---:|\n");
  for (const Config& c : configs) {
    std::printf("| %zu | %s | %s | %s | %s | %s | %s | %s |\n", c.targets, c.set->label,
                ms(c.series[kFloorPaced]).c_str(), ms(c.series[kDefault]).c_str(),
                ratio(c.series[kDefault], c.series[kFloorPaced]).c_str(),
                ms(c.series[kInProcess]).c_str(), ms(c.series[kFloorPasses]).c_str(),
                ratio(c.series[kDefault], c.series[kFloorPasses]).c_str());
  }
  std::printf("\n(b) -i 0 -I 0 against fping -c 5 -p 0 -i 0 -t 500 -q as a plugin\n\n");
  std::printf(
      "| targets | round trip | floor b | built-in | fping | built-in checks/s | fping "
      "checks/s | built-in / fping speed |\n");
  std::printf("|---:|---|---:|---:|---:|---:|---:|---:|\n");
  for (const Config& c : configs) {
    std::printf("| %zu | %s | %s | %s | %s | %s | %s | %s |\n", c.targets, c.set->label,
                ms(c.series[kFloorBurst]).c_str(), ms(c.series[kBurst]).c_str(),
                ms(c.series[kFping]).c_str(), per_second(c.series[kBurst]).c_str(),
                per_second(c.series[kFping]).c_str(),
                ratio(c.series[kFping], c.series[kBurst]).c_str());
  }
  std::printf("\nExecutor cost of a check without probes (-n 0, loopback targets)\n\n");
  std::printf("| targets | loopback | built-in -n 0 |\n|---:|---|---:|\n");
  for (const Config& c : configs) {
    if (c.set->delay_ms < 0) {
      std::printf("| %zu | %s | %s |\n", c.targets, c.set->label, ms(c.series[kEmpty]).c_str());
    }
  }
  static const char* const kNames[kMethods] = {
      "floor a", "floor a in passes", "default", "in-process", "floor b", "burst", "fping", "-n 0"};
  for (const Config& c : configs) {
    for (int m = 0; m < kMethods; ++m) {
      if (c.series[m].failures > 0) {
        std::printf("failures: %zu targets, %s, %s: %d\n", c.targets, c.set->label, kNames[m],
                    c.series[m].failures);
      }
    }
  }
}

// Allocations and process starts of in-process runs with 1 and 20 packets per
// target: the difference is what the extra probes cost.
void report_per_probe_costs(const NetBed& bed, const HostSet& loopback) {
  if (!kCounting) {
    std::printf("\nAllocation and process counts: not measured under the sanitizers.\n");
    return;
  }
  const size_t targets = 10;
  std::string hosts;
  // Appended in two steps: GCC 12 at -O3 reports a false overlap (-Wrestrict)
  // inside `" " + short_form(...)`.
  for (size_t i = 0; i < targets; ++i) {
    hosts += ' ';
    hosts += short_form(loopback.addresses[i]);
  }
  const int client = bed.netns_fd(BedHost::client);
  run_in_process(client, "/check_icmp -n 1" + hosts);  // first-use set-up of the C library
  const InProcessRun one = run_in_process(client, "/check_icmp -n 1" + hosts);
  const InProcessRun twenty = run_in_process(client, "/check_icmp -n 20" + hosts);
  const long probes = static_cast<long>(targets) * 19;
  std::printf(
      "\nPer-probe costs (in-process, %zu loopback targets, allocator and fork/system/"
      "posix_spawn interposed)\n\n",
      targets);
  std::printf("| packets per target | return code | heap allocations | process starts |\n");
  std::printf("|---:|---:|---:|---:|\n");
  std::printf("| 1 | %d | %lu | %lu |\n", one.return_code, one.allocations, one.process_starts);
  std::printf("| 20 | %d | %lu | %lu |\n", twenty.return_code, twenty.allocations,
              twenty.process_starts);
  std::printf("\nAllocations per extra probe: %.3f; process starts per extra probe: %.3f\n",
              (static_cast<double>(twenty.allocations) - one.allocations) / probes,
              (static_cast<double>(twenty.process_starts) - one.process_starts) / probes);
}

struct Arguments {
  int rounds = 9;
  int cpu = -1;
};

bool parse_arguments(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (i + 1 < argc && word == "--rounds") {
      arguments.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (i + 1 < argc && word == "--cpu") {
      arguments.cpu = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return true;
}

// This process and everything it starts from now on run on `cpu` alone.
bool pin_to_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

int run(const Arguments& arguments) {
  // A namespace of its own first: nothing this program sends can leave it, and
  // the bed's namespaces are reached only through their descriptors.
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("icmp_bench: unshare(CLONE_NEWNET)");
    return 1;
  }
  // Ahead of other work on the machine, for steadier figures; the bed's
  // responder, the executor and its plugins inherit it.
  if (setpriority(PRIO_PROCESS, 0, -20) != 0) std::perror("icmp_bench: setpriority");
  const std::vector<HostSet> sets = host_sets();
  NetBed bed;
  std::string error;
  if (!bed.start(responder_rules(sets)) || !route_bench_hosts(bed, error)) {
    std::fprintf(stderr, "icmp_bench: test bed: %s%s\n", bed.error().c_str(), error.c_str());
    return 1;
  }
  if (arguments.cpu >= 0 && !pin_to_cpu(arguments.cpu)) {
    std::perror("icmp_bench: sched_setaffinity");
    return 1;
  }
  ExecutorDriver executor;
  if (!executor.start(bed.netns_fd(BedHost::client), error)) {
    std::fprintf(stderr, "icmp_bench: executor: %s\n", error.c_str());
    return 1;
  }
  const std::string fping = find_system_program("fping");
  if (fping.empty()) std::printf("fping not installed (apt-get install fping): no fping column\n");

  Bench bench(bed, executor, fping);
  for (const HostSet& set : sets) {
    for (size_t targets : {1, 10, 100}) {
      if (!set.ipv6() || targets <= set.texts6.size()) bench.add_config(set, targets);
    }
  }
  std::printf(
      "icmp_bench: %d rounds%s\n", arguments.rounds,
      arguments.cpu >= 0 ? (", pinned to CPU " + std::to_string(arguments.cpu)).c_str() : "");
  for (int round = 0; round < arguments.rounds && !stop_requested; ++round) {
    bench.run_round(round);
    std::fprintf(stderr, "round %d of %d done\n", round + 1, arguments.rounds);
  }
  print_tables(bench.configs(), arguments.rounds);
  report_per_probe_costs(bed, sets[0]);
  return stop_requested ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (!parse_arguments(argc, argv, arguments)) {
    std::fprintf(stderr, "usage: icmp_bench [--rounds N] [--cpu N]\n");
    return 2;
  }
  if (geteuid() != 0) {
    std::printf("icmp_bench: skipped, needs root (network namespaces, raw ICMP sockets)\n");
    return 0;
  }
  // Interrupted, the bench stops after the batch in progress and still takes
  // its bed, executor and files down.
  signal(SIGINT, request_stop);
  signal(SIGTERM, request_stop);
  // The in-process runs need the executor's one signal handler; it passes
  // these two on to request_stop outside a run.
  install_signal_dispatcher();
  return run(arguments);
}
