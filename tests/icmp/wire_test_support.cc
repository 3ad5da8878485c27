// SPDX-License-Identifier: Apache-2.0
#include "icmp/wire_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cfloat>
#include <cstring>

#include "common/monotonic_clock.h"
#include "icmp/icmp_check.h"

namespace {

void put_net_u16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<uint8_t>(value & 0xff);
}

}  // namespace

RunOutcome run_inside(RunBody body, void* context, int sock) {
  std::vector<char> output(16384, '\0');
  const int code = run_icmp(output.data(), static_cast<uint32_t>(output.size()), sock, body, context);
  return RunOutcome{code, std::string(output.data())};
}

ArgumentVector::ArgumentVector(const std::vector<std::string>& words) : words_(words) {
  for (std::string& word : words_) pointers_.push_back(word.data());
  pointers_.push_back(nullptr);
}

std::vector<uint8_t> ipv4_datagram(const std::vector<uint8_t>& icmp_message, int header_words) {
  std::vector<uint8_t> datagram(static_cast<size_t>(header_words) * 4, 0);
  datagram[0] = static_cast<uint8_t>(0x40 | header_words);
  put_net_u16(datagram, 2, static_cast<uint16_t>(datagram.size() + icmp_message.size()));
  datagram[8] = 64;
  datagram[9] = IPPROTO_ICMP;
  datagram.insert(datagram.end(), icmp_message.begin(), icmp_message.end());
  return datagram;
}

std::vector<uint8_t> echo_reply_message(uint16_t id, uint16_t sequence, int32_t send_sec,
                                        int32_t send_usec, int size, uint32_t nonce) {
  std::vector<uint8_t> message(static_cast<size_t>(size), 0);
  message[0] = 0;
  put_net_u16(message, 4, id);
  put_net_u16(message, 6, sequence);
  std::memcpy(message.data() + 8, &send_sec, 4);
  std::memcpy(message.data() + 12, &send_usec, 4);
  const uint16_t tag = 10;
  std::memcpy(message.data() + 16, &tag, 2);
  if (size >= 22) {
    const uint32_t wire_nonce = htonl(nonce);
    std::memcpy(message.data() + 18, &wire_nonce, 4);
  }
  return message;
}

std::vector<uint8_t> icmp_error_message(uint8_t type, uint8_t code, uint8_t quoted_type,
                                        uint16_t quoted_id, uint16_t quoted_sequence,
                                        in_addr_t quoted_destination) {
  std::vector<uint8_t> message(8 + 20 + 8, 0);
  message[0] = type;
  message[1] = code;
  message[8] = 0x45;
  message[8 + 9] = IPPROTO_ICMP;
  std::memcpy(message.data() + 8 + 16, &quoted_destination, 4);
  message[28] = quoted_type;
  put_net_u16(message, 32, quoted_id);
  put_net_u16(message, 34, quoted_sequence);
  return message;
}

std::vector<uint8_t> icmp_error_quoting_all(uint8_t type, uint8_t code, uint16_t quoted_id,
                                            uint16_t quoted_sequence, in_addr_t quoted_destination,
                                            uint32_t nonce, int header_words, int request_size) {
  std::vector<uint8_t> message(8, 0);
  message[0] = type;
  message[1] = code;
  std::vector<uint8_t> request = echo_reply_message(quoted_id, quoted_sequence, 0, 0, request_size, nonce);
  request[0] = 8;
  std::vector<uint8_t> quoted = ipv4_datagram(request, header_words);
  std::memcpy(quoted.data() + 16, &quoted_destination, 4);
  message.insert(message.end(), quoted.begin(), quoted.end());
  return message;
}

bool running_as_root() { return geteuid() == 0; }

std::string program_output(const std::string& path, int limit_ms) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_ends[1]);
  std::string output;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long spent_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent_ms >= limit_ms) {
      output += "[timed out]";
      break;
    }
    pollfd readable{pipe_ends[0], POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(limit_ms - spent_ms)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(pipe_ends[0], chunk, sizeof chunk);
    if (n <= 0) break;
    output.append(chunk, static_cast<size_t>(n));
  }
  close(pipe_ends[0]);
  if (child > 0) {
    kill(child, SIGKILL);  // gone already unless it timed out
    waitpid(child, nullptr, 0);
  }
  return output;
}

RunOutcome check(const std::vector<std::string>& words) {
  std::vector<std::string> line{"/opt/probe/check_icmp"};
  line.insert(line.end(), words.begin(), words.end());
  ArgumentVector vector(line);
  std::vector<char> output(16384, '\0');
  const int code = builtin_icmp_check(vector.argc(), vector.argv(), output.data(), 16384);
  return RunOutcome{code, std::string(output.data())};
}

void prepare_collector_run(ProbeTarget* targets, ProbeTarget** table, int count, uint16_t icmp_id,
                           uint32_t nonce) {
  std::memset(targets, 0, sizeof(ProbeTarget) * static_cast<size_t>(count));
  const uint64_t now = monotonic_us();
  for (int i = 0; i < count; ++i) {
    targets[i].rtmin = DBL_MAX;
    targets[i].first_seq = collector_seq(i, 0);
    targets[i].next_seq = collector_seq(i, 5);
    targets[i].sent_mask = 0x1f;
    for (uint64_t& sent : targets[i].sent_at) sent = now - 1500;
    table[i] = &targets[i];
  }
  icmp_run.target_table = table;
  icmp_run.target_head = nullptr;
  icmp_run.target_count = static_cast<uint16_t>(count);
  icmp_run.packets = 5;
  icmp_run.icmp_id = icmp_id;
  icmp_run.nonce = nonce;
  icmp_run.sequence_base = 0;
  icmp_run.packet_size = 64;
  icmp_run.packet_size6 = 64;
  icmp_run.requests_sent = static_cast<uint32_t>(5 * count);
  icmp_run.replies_received = 0;
  icmp_run.icmp_errors_received = 0;
  icmp_run.targets_down = 0;
  icmp_run.packet_interval = 80000;
  icmp_run.target_interval = 0;
  icmp_run.packet_backoff = 1.5f;
  icmp_run.target_backoff = 1.5f;
}
