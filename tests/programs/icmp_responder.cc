// Crafted ICMP responder of the network test bed.
//
//   icmp_responder RULE...      RULE = ADDRESS=PATTERN[@DELAY_MS]
//
// Runs in a namespace whose kernel echo answers are off and to which the
// rule addresses are routed as local. It reads every echo request with a raw
// ICMP socket and answers for the request's destination address as the rule
// says. The character PATTERN[seq % length] picks what a request with
// sequence number seq gets, so a run's answers do not depend on earlier runs:
//   r   one echo reply
//   -   nothing (the request is lost)
//   2-9 that many identical echo replies (duplicates)
//   q   a source quench about the request, no reply
//   p   a parameter problem about the request, no reply
//   u   a port unreachable from the target address itself, no reply
//   f   an echo reply and a host unreachable, both with a foreign identifier
//   x   a host redirect about the request, then one echo reply
// Everything a request gets is sent DELAY_MS after the request arrived, with
// the rule's address as its source. Requests for other addresses are dropped.
//
// Writes "ready\n" to standard output once its sockets are open; ends at end
// of standard input (its owner's lifeline) or on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "icmp/echo_request.h"

namespace {

constexpr int kIpHeaderSize = 20;
constexpr size_t kMaxQueued = 1024;
constexpr size_t kQuotedDataSize = 64;

struct Rule {
  in_addr_t address;
  std::string pattern;
  int64_t delay_ms;
};

struct PendingPacket {
  int64_t due_ms;
  in_addr_t destination;
  std::vector<uint8_t> bytes;  // full IPv4 datagram
};

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Stores the RFC 1071 checksum of `length` bytes at `field` (zero while summed).
void store_checksum(uint8_t* field, const uint8_t* data, size_t length) {
  const uint16_t sum = icmp_checksum(data, length);
  std::memcpy(field, &sum, sizeof sum);
}

void put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// An IPv4 datagram from `source` to `destination` carrying `icmp`.
std::vector<uint8_t> ip_datagram(in_addr_t source, in_addr_t destination,
                                 const std::vector<uint8_t>& icmp) {
  std::vector<uint8_t> datagram(kIpHeaderSize + icmp.size());
  uint8_t* ip = datagram.data();
  ip[0] = 0x45;
  put16(ip + 2, static_cast<uint16_t>(datagram.size()));
  ip[8] = 64;
  ip[9] = IPPROTO_ICMP;
  std::memcpy(ip + 12, &source, 4);
  std::memcpy(ip + 16, &destination, 4);
  store_checksum(ip + 10, ip, kIpHeaderSize);
  std::memcpy(ip + kIpHeaderSize, icmp.data(), icmp.size());
  return datagram;
}

void seal_icmp(std::vector<uint8_t>& icmp) {
  icmp[2] = icmp[3] = 0;
  store_checksum(icmp.data() + 2, icmp.data(), icmp.size());
}

std::vector<uint8_t> echo_reply(const uint8_t* request, size_t length, uint16_t identifier) {
  std::vector<uint8_t> icmp(request, request + length);
  icmp[0] = 0;
  icmp[1] = 0;
  put16(icmp.data() + 4, identifier);
  seal_icmp(icmp);
  return icmp;
}

// An ICMP error of `type`/`code` quoting the request datagram as received;
// `word` fills bytes 4..7 (gateway of a redirect, pointer of a parameter
// problem).
std::vector<uint8_t> icmp_error(uint8_t type, uint8_t code, uint32_t word, const uint8_t* datagram,
                                size_t length) {
  size_t header = static_cast<size_t>(datagram[0] & 0x0f) * 4;
  size_t quoted = std::min(length, header + kQuotedDataSize);
  std::vector<uint8_t> icmp(8 + quoted);
  icmp[0] = type;
  icmp[1] = code;
  std::memcpy(icmp.data() + 4, &word, 4);
  std::memcpy(icmp.data() + 8, datagram, quoted);
  seal_icmp(icmp);
  return icmp;
}

bool parse_rule(const char* text, Rule& rule) {
  std::string setup(text);
  size_t equals = setup.find('=');
  if (equals == std::string::npos) return false;
  in_addr address{};
  if (inet_pton(AF_INET, setup.substr(0, equals).c_str(), &address) != 1) return false;
  rule.address = address.s_addr;
  std::string rest = setup.substr(equals + 1);
  size_t at = rest.find('@');
  rule.delay_ms = 0;
  if (at != std::string::npos) {
    rule.delay_ms = std::strtol(rest.c_str() + at + 1, nullptr, 10);
    rest.resize(at);
  }
  rule.pattern = rest;
  return !rule.pattern.empty() &&
         rule.pattern.find_first_not_of("r-23456789qpufx") == std::string::npos;
}

class Responder {
 public:
  explicit Responder(std::vector<Rule> rules) : rules_(std::move(rules)) {}

  bool open_sockets() {
    receive_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    send_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);  // IP_HDRINCL implied
    // Room for a burst of a few thousand requests sent back to back; the
    // default queue drops all but about two hundred of them.
    const int queue_bytes = 4 << 20;
    setsockopt(receive_, SOL_SOCKET, SO_RCVBUFFORCE, &queue_bytes, sizeof queue_bytes);
    return receive_ >= 0 && send_ >= 0;
  }

  // Serves until standard input ends. Every poll is bounded by the next due
  // packet or one second.
  void serve() {
    for (;;) {
      int timeout = next_timeout_ms();
      pollfd fds[2] = {{0, POLLIN, 0}, {receive_, POLLIN, 0}};
      int ready = poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        char scratch[64];
        if (read(0, scratch, sizeof scratch) <= 0) return;
      }
      if (ready > 0 && (fds[1].revents & POLLIN)) receive_one();
      send_due();
    }
  }

 private:
  int next_timeout_ms() const {
    int64_t timeout = 1000;
    int64_t now = now_ms();
    for (const PendingPacket& packet : queue_) {
      timeout = std::min(timeout, std::max<int64_t>(0, packet.due_ms - now));
    }
    return static_cast<int>(timeout);
  }

  void receive_one() {
    uint8_t buffer[65536];
    ssize_t n = recv(receive_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < kIpHeaderSize) return;
    size_t header = static_cast<size_t>(buffer[0] & 0x0f) * 4;
    if (static_cast<size_t>(n) < header + 8 || buffer[header] != 8) return;
    in_addr_t source;
    in_addr_t destination;
    std::memcpy(&source, buffer + 12, 4);
    std::memcpy(&destination, buffer + 16, 4);
    for (const Rule& rule : rules_) {
      if (rule.address == destination) {
        answer(rule, source, buffer, static_cast<size_t>(n), header);
        return;
      }
    }
  }

  void answer(const Rule& rule, in_addr_t client, const uint8_t* datagram, size_t length,
              size_t header) {
    const uint8_t* request = datagram + header;
    size_t request_length = length - header;
    uint16_t identifier = get16(request + 4);
    uint16_t sequence = get16(request + 6);
    char action = rule.pattern[sequence % rule.pattern.size()];
    int64_t due = now_ms() + rule.delay_ms;
    auto queue = [&](const std::vector<uint8_t>& icmp) {
      if (queue_.size() < kMaxQueued) {
        queue_.push_back({due, client, ip_datagram(rule.address, client, icmp)});
      }
    };
    uint16_t foreign = static_cast<uint16_t>(identifier ^ 0x5a5a);
    switch (action) {
      case '-':
        break;
      case 'q':
        queue(icmp_error(4, 0, 0, datagram, length));
        break;
      case 'p':
        queue(icmp_error(12, 0, htonl(20u << 24), datagram, length));
        break;
      case 'u':
        queue(icmp_error(3, 3, 0, datagram, length));
        break;
      case 'f': {
        queue(echo_reply(request, request_length, foreign));
        std::vector<uint8_t> copy(datagram, datagram + length);
        put16(copy.data() + header + 4, foreign);
        queue(icmp_error(3, 1, 0, copy.data(), copy.size()));
        break;
      }
      case 'x': {
        in_addr_t gateway = inet_addr("198.18.0.1");
        queue(icmp_error(5, 1, gateway, datagram, length));
        queue(echo_reply(request, request_length, identifier));
        break;
      }
      default: {
        int copies = action == 'r' ? 1 : action - '0';
        for (int i = 0; i < copies; ++i) queue(echo_reply(request, request_length, identifier));
      }
    }
  }

  void send_due() {
    int64_t now = now_ms();
    for (size_t i = 0; i < queue_.size();) {
      if (queue_[i].due_ms > now) {
        ++i;
        continue;
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = queue_[i].destination;
      sendto(send_, queue_[i].bytes.data(), queue_[i].bytes.size(), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof to);
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  std::vector<Rule> rules_;
  std::vector<PendingPacket> queue_;  // in arrival order, so equal delays keep their order
  int receive_ = -1;
  int send_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Rule> rules;
  for (int i = 1; i < argc; ++i) {
    Rule rule;
    if (!parse_rule(argv[i], rule)) {
      std::fprintf(stderr, "icmp_responder: bad rule %s\n", argv[i]);
      return 2;
    }
    rules.push_back(rule);
  }
  std::signal(SIGPIPE, SIG_IGN);
  Responder responder(std::move(rules));
  if (!responder.open_sockets()) {
    std::perror("icmp_responder: socket");
    return 1;
  }
  static const char kReady[] = "ready\n";
  if (write(1, kReady, sizeof kReady - 1) != sizeof kReady - 1) return 1;
  responder.serve();
  return 0;
}
