// SPDX-License-Identifier: Apache-2.0
// The built-in ICMP check against a floor: a bare server that speaks the same
// request protocol and writes the same result file, but opens its raw socket
// once, with the kernel's receive stamps on, and does nothing else per check
// but send each pass of requests, read the replies and format the report.
//
//   icmp_floor_bench [--rounds R] [--checks N] [--cpu C] [--executor PATH]
//
// Needs root. Moves itself into a network namespace of its own (loopback
// only: nothing leaves it), pins itself and both servers to one CPU, and
// for 1 and 10 loopback targets with -n 5 and -n 1 feeds both servers
// request by request in turn (the first of each turn alternating). A sample
// is the mean time of a round's checks, from writing the request to reading
// the next prompt (after the result file and its marker); the table shows the
// median over the rounds and the floor's time over the built-in's (its share
// of the floor's speed). --executor measures another fastprobe binary (an
// earlier build) instead of this build's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/split_command_line.h"
#include "common/time_stamp.h"
#include "icmp/echo_request.h"
#include "protocol/request_format.h"
#include "runner/check_records.h"
#include "runner/check_time.h"
#include "runner/result_file.h"
#include "executor_server.h"
#include "scratch_dir.h"

namespace {

long long now_ns(clockid_t clock = CLOCK_MONOTONIC) {
  timespec now;
  clock_gettime(clock, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// ---- the floor server ----

constexpr int kMostTargets = 64;
constexpr uint16_t kPacketSize = 64;

struct FloorTarget {
  const char* name;
  sockaddr_in address;
  long long sent_ns[20];
  long long rtt_sum_ns;
  long long rtmax_ns;
  long long rtmin_ns;
  int received;
};

struct FloorCheck {
  FloorTarget targets[kMostTargets];
  int count;
  int packets;
};

void parse_check(char** words, FloorCheck& check) {
  check.count = 0;
  check.packets = 5;
  for (int i = 1; words[i] != nullptr; ++i) {
    if (std::strcmp(words[i], "-n") == 0 && words[i + 1] != nullptr) {
      check.packets = std::atoi(words[++i]);
    } else if (words[i][0] != '-' && check.count < kMostTargets) {
      FloorTarget& target = check.targets[check.count++];
      target = FloorTarget{};
      target.name = words[i];
      target.address.sin_family = AF_INET;
      target.address.sin_addr.s_addr = inet_addr(words[i]);
      target.rtmin_ns = -1;
    }
  }
}

// The arrival time of a received datagram on the monotonic clock, from the
// kernel's stamp; the reading time without one.
long long arrival_ns(msghdr& message) {
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp;
    std::memcpy(&stamp, CMSG_DATA(item), sizeof stamp);
    const long long age = now_ns(CLOCK_REALTIME) - (stamp.tv_sec * 1000000000LL + stamp.tv_nsec);
    return now_ns() - std::max(0LL, age);
  }
  return now_ns();
}

// Reads replies until every request of `pass` is answered or a second passed.
void read_pass(int sock, uint16_t id, uint16_t base, FloorCheck& check, int pass) {
  int outstanding = check.count;
  const long long give_up = now_ns() + 1000000000LL;
  uint8_t buffer[512];
  alignas(cmsghdr) uint8_t control[64];
  while (outstanding > 0 && now_ns() < give_up) {
    iovec data{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // What is queued first; a poll only when nothing is.
    const ssize_t length = recvmsg(sock, &message, MSG_DONTWAIT);
    if (length < 0) {
      pollfd readable{sock, POLLIN, 0};
      poll(&readable, 1, 1000);
      continue;
    }
    if (length < 28) continue;
    const long long arrived = arrival_ns(message);
    const int header = 4 * (buffer[0] & 0x0f);
    uint16_t reply_id;
    uint16_t sequence;
    std::memcpy(&reply_id, buffer + header + 4, 2);
    std::memcpy(&sequence, buffer + header + 6, 2);
    const int index = (ntohs(sequence) - base) / 20;
    if (buffer[header] != 0 || ntohs(reply_id) != id || index < 0 || index >= check.count) continue;
    FloorTarget& target = check.targets[index];
    const long long rtt = arrived - target.sent_ns[pass];
    target.rtt_sum_ns += rtt;
    target.rtmax_ns = std::max(target.rtmax_ns, rtt);
    target.rtmin_ns = target.rtmin_ns < 0 ? rtt : std::min(target.rtmin_ns, rtt);
    ++target.received;
    --outstanding;
  }
}

void format_report(const FloorCheck& check, CheckOutcome& outcome) {
  char* out = outcome.output;
  size_t room = sizeof outcome.output;
  auto append = [&](const char* format, auto... values) {
    const int n = std::snprintf(out, room, format, values...);
    if (n > 0 && static_cast<size_t>(n) < room) {
      out += n;
      room -= static_cast<size_t>(n);
    }
  };
  append("OK - ");
  for (int i = 0; i < check.count; ++i) {
    const FloorTarget& t = check.targets[i];
    const unsigned lost = static_cast<unsigned>((check.packets - t.received) * 100 / check.packets);
    append("%s%s: rta %0.3fms, lost %u%%", i > 0 ? " :: " : "", t.name,
           t.received ? t.rtt_sum_ns / 1e6 / t.received : 0.0, lost);
  }
  append("|");
  for (int i = 0; i < check.count; ++i) {
    const FloorTarget& t = check.targets[i];
    const char* label = check.count > 1 ? t.name : "";
    const unsigned lost = static_cast<unsigned>((check.packets - t.received) * 100 / check.packets);
    append("%srta=%0.3fms;200.000;500.000;0; %spl=%u%%;40;80;; %srtmax=%0.3fms;;;; %srtmin=%0.3fms;;;; ",
           label, t.received ? t.rtt_sum_ns / 1e6 / t.received : 0.0, label, lost, label,
           t.rtmax_ns / 1e6, label, std::max(0LL, t.rtmin_ns) / 1e6);
  }
  append("\n");
  outcome.return_code = 0;
}

int floor_server(const char* result_dir) {
  const ExecutorSettings settings{result_dir, 0, 0, getuid(), getgid()};
  const int sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (sock < 0) return 1;
  const icmp_filter filter{~(1u << ICMP_ECHOREPLY)};
  setsockopt(sock, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  const int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  const int queue = 1 << 20;
  setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue);
  const uint16_t id = static_cast<uint16_t>(getpid());
  static CheckRequest request;
  static CheckOutcome outcome;
  static FloorCheck check;
  uint16_t base = 0;
  uint8_t packet[kPacketSize];
  for (;;) {
    (void)!write(STDOUT_FILENO, "*", 1);
    RequestField too_long = RequestField::none;
    if (!read_check_request(stdin, request, &too_long)) return 0;
    outcome.start_time = read_check_time();
    parse_check(split_command_line(request.command_line), check);
    base = static_cast<uint16_t>((base + 20 * kMostTargets) % 60000);
    for (int pass = 0; pass < check.packets; ++pass) {
      for (int i = 0; i < check.count; ++i) {
        TimeStamp stamp;
        read_time_stamp(&stamp);
        build_echo_request(packet, kPacketSize, id, static_cast<uint16_t>(base + 20 * i + pass), stamp, 0);
        FloorTarget& target = check.targets[i];
        target.sent_ns[pass] = now_ns();
        sendto(sock, packet, kPacketSize, 0, reinterpret_cast<const sockaddr*>(&target.address),
               sizeof target.address);
      }
      read_pass(sock, id, base, check, pass);
    }
    format_report(check, outcome);
    outcome.finish_time = read_check_time();
    write_check_result(settings, request, outcome);
  }
}

// ---- the driver ----

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool enter_private_loopback() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  request.ifr_flags = IFF_UP;
  const bool up = sock >= 0 && ioctl(sock, SIOCSIFFLAGS, &request) == 0;
  if (sock >= 0) close(sock);
  return up;
}

int run(int rounds, int checks, int cpu, const char* self, const std::string& executor) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "icmp_floor_bench: needs root (raw sockets, a network namespace)\n");
    return 2;
  }
  if (!enter_private_loopback()) {
    std::fprintf(stderr, "icmp_floor_bench: no private network namespace\n");
    return 2;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) return 2;
  signal(SIGPIPE, SIG_IGN);
  ScratchDir builtin_dir;
  ScratchDir floor_dir;
  Server servers[2] = {start_server({executor, builtin_dir.path(), "0", "0"}),
                       start_server({self, "--floor-server", floor_dir.path()})};
  for (Server& server : servers) {
    if (server.pid < 0 || !wait_prompt(server)) return 1;
  }
  std::printf("| targets | -n | built-in ms | floor ms | share of the floor |\n|---:|---:|---:|---:|---:|\n");
  for (int targets : {1, 10}) {
    for (int packets : {5, 1}) {
      std::string line = "host\n\n0\n/usr/lib/nagios/plugins/check_icmp -n " + std::to_string(packets);
      for (int t = 1; t <= targets; ++t) line += " 127.0.0." + std::to_string(t);
      line += "\n";
      std::vector<double> samples[2];
      for (int round = 0; round < rounds; ++round) {
        long long total[2] = {0, 0};
        for (int k = 0; k < checks; ++k) {
          for (int turn = 0; turn < 2; ++turn) {
            const int which = (k + turn) % 2;
            const long long start = now_ns();
            if (write(servers[which].input, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
                !wait_prompt(servers[which]))
              return 1;
            total[which] += now_ns() - start;
          }
        }
        for (int which = 0; which < 2; ++which) samples[which].push_back(total[which] / 1e6 / checks);
        builtin_dir.clear();
        floor_dir.clear();
      }
      const double builtin_ms = median(samples[0]);
      const double floor_ms = median(samples[1]);
      std::printf("| %d | %d | %.4f | %.4f | %.3f |\n", targets, packets, builtin_ms, floor_ms,
                  floor_ms / builtin_ms);
      std::fflush(stdout);
    }
  }
  for (Server& server : servers) finish_server(server);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--floor-server") == 0) return floor_server(argv[2]);
  int rounds = 7;
  int checks = 300;
  int cpu = 0;
  std::string executor = FASTPROBE_BINARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (name == "--checks") checks = std::atoi(argv[i + 1]);
    else if (name == "--cpu") cpu = std::atoi(argv[i + 1]);
    else if (name == "--executor") executor = argv[i + 1];
  }
  if (rounds < 1 || checks < 1) {
    std::fprintf(stderr, "usage: icmp_floor_bench [--rounds R] [--checks N] [--cpu C] [--executor PATH]\n");
    return 2;
  }
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 2;
  self[length] = '\0';
  return run(rounds, checks, cpu, self, executor);
}
