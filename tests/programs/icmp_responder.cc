// SPDX-License-Identifier: Apache-2.0
// Crafted ICMP responder of the network test bed.
//
//   icmp_responder RULE...      RULE = ADDRESS=PATTERN[@DELAY_MS]
//
// Runs in a namespace whose kernel echo answers are off (both families) and
// to which the rule addresses are routed as local. It reads every echo
// request with a raw socket of the address's family (ICMP for IPv4, ICMPv6
// for IPv6) and answers for the request's destination address as the rule
// says. The character PATTERN[seq % length] picks what a request with
// sequence number seq gets, so a run's answers do not depend on earlier runs:
//   r   one echo reply
//   -   nothing (the request is lost)
//   2-9 that many identical echo replies (duplicates)
//   q   a source quench about the request, no reply (IPv4 only)
//   p   a parameter problem about the request, no reply
//   u   a port unreachable from the target address itself, no reply
//   f   an echo reply and a destination unreachable (IPv4: host unreachable;
//       IPv6: address unreachable), both with a foreign identifier
//   x   a host redirect about the request, then one echo reply (IPv4 only)
//   o   one echo reply from another address (kStraySource4 or kStraySource6
//       below) instead of the rule's
// Everything a request gets is sent DELAY_MS after the request arrived, with
// the rule's address as its source unless said otherwise. Requests for other
// addresses are dropped.
//
// Writes "ready\n" to standard output once its sockets are open; ends at end
// of standard input (its owner's lifeline) or on SIGTERM.
#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
constexpr size_t kIp6HeaderSize = 40;
constexpr size_t kMaxQueued = 1024;
constexpr size_t kQuotedDataSize = 64;
// An ICMPv6 error quotes as much of the offending packet as keeps the error
// within the IPv6 minimum MTU.
constexpr size_t kMaxQuoted6 = 1280 - kIp6HeaderSize - 8;
constexpr const char* kStraySource4 = "198.18.0.254";
constexpr const char* kStraySource6 = "2001:db8:3:1::fe";

constexpr uint8_t kEcho6Request = 128;
constexpr uint8_t kEcho6Reply = 129;

struct Rule {
  int family;  // AF_INET or AF_INET6
  in_addr_t address;
  in6_addr address6;
  std::string pattern;
  int64_t delay_ms;
};

struct PendingPacket {
  int64_t due_ms;
  int family;
  in_addr_t destination;
  in6_addr destination6;
  in6_addr source6;            // IPv6: chosen per packet (the kernel adds the header)
  std::vector<uint8_t> bytes;  // IPv4: full datagram; IPv6: the ICMPv6 message
};

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// When an answer delayed by `delay_ms` is due, in whole milliseconds of
// now_ms(). Rounded up, so an answer never leaves before its full delay: a
// host "100 ms away" must never show a round trip below 100 ms.
int64_t due_after(int64_t delay_ms) {
  if (delay_ms <= 0) return now_ms();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t now_us = int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
  return (now_us + delay_ms * 1000 + 999) / 1000;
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

// An echo reply of type `reply_type` to `request` with `identifier`. The
// ICMPv6 checksum is left to the kernel (it covers a pseudo header).
std::vector<uint8_t> echo_reply(const uint8_t* request, size_t length, uint16_t identifier,
                                uint8_t reply_type = 0) {
  std::vector<uint8_t> icmp(request, request + length);
  icmp[0] = reply_type;
  icmp[1] = 0;
  put16(icmp.data() + 4, identifier);
  if (reply_type == 0) seal_icmp(icmp);
  return icmp;
}

// An ICMP error of `type`/`code` quoting `quoted_length` bytes of the request
// datagram as received; `word` fills bytes 4..7 (gateway of a redirect,
// pointer of a parameter problem, MTU of a packet too big).
std::vector<uint8_t> icmp_error(uint8_t type, uint8_t code, uint32_t word, const uint8_t* datagram,
                                size_t quoted_length) {
  std::vector<uint8_t> icmp(8 + quoted_length);
  icmp[0] = type;
  icmp[1] = code;
  std::memcpy(icmp.data() + 4, &word, 4);
  std::memcpy(icmp.data() + 8, datagram, quoted_length);
  return icmp;
}

std::vector<uint8_t> icmp4_error(uint8_t type, uint8_t code, uint32_t word, const uint8_t* datagram,
                                 size_t length) {
  size_t header = static_cast<size_t>(datagram[0] & 0x0f) * 4;
  std::vector<uint8_t> icmp =
      icmp_error(type, code, word, datagram, std::min(length, header + kQuotedDataSize));
  seal_icmp(icmp);
  return icmp;
}

bool parse_rule(const char* text, Rule& rule) {
  std::string setup(text);
  size_t equals = setup.find('=');
  if (equals == std::string::npos) return false;
  std::string address = setup.substr(0, equals);
  in_addr address4{};
  rule.address = 0;
  rule.address6 = in6addr_any;
  if (inet_pton(AF_INET, address.c_str(), &address4) == 1) {
    rule.family = AF_INET;
    rule.address = address4.s_addr;
  } else if (inet_pton(AF_INET6, address.c_str(), &rule.address6) == 1) {
    rule.family = AF_INET6;
  } else {
    return false;
  }
  std::string rest = setup.substr(equals + 1);
  size_t at = rest.find('@');
  rule.delay_ms = 0;
  if (at != std::string::npos) {
    rule.delay_ms = std::strtol(rest.c_str() + at + 1, nullptr, 10);
    rest.resize(at);
  }
  rule.pattern = rest;
  const char* actions = rule.family == AF_INET ? "r-23456789qpufxo" : "r-23456789pufo";
  return !rule.pattern.empty() && rule.pattern.find_first_not_of(actions) == std::string::npos;
}

// The ICMPv6 receive socket passes echo requests only: neighbour discovery
// and the like never reach the responder.
void pass_only_echo_requests(int sock) {
  icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(kEcho6Request, &filter);
  setsockopt(sock, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
}

class Responder {
 public:
  explicit Responder(std::vector<Rule> rules) : rules_(std::move(rules)) {}

  bool open_sockets() {
    receive_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    send_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);  // IP_HDRINCL implied
    receive6_ = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    send6_ = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    // Room for a burst of a few thousand requests sent back to back; the
    // default queue drops all but about two hundred of them.
    const int queue_bytes = 4 << 20;
    setsockopt(receive_, SOL_SOCKET, SO_RCVBUFFORCE, &queue_bytes, sizeof queue_bytes);
    setsockopt(receive6_, SOL_SOCKET, SO_RCVBUFFORCE, &queue_bytes, sizeof queue_bytes);
    const int on = 1;
    // The request's destination, the address the answer comes from.
    setsockopt(receive6_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    setsockopt(receive6_, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
    pass_only_echo_requests(receive6_);
    // Rule addresses are local by route only, not assigned to an interface;
    // without this the kernel refuses them as sources.
    setsockopt(send6_, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    return receive_ >= 0 && send_ >= 0 && receive6_ >= 0 && send6_ >= 0;
  }

  // Serves until standard input ends. Every poll is bounded by the next due
  // packet or one second.
  void serve() {
    for (;;) {
      int timeout = next_timeout_ms();
      pollfd fds[3] = {{0, POLLIN, 0}, {receive_, POLLIN, 0}, {receive6_, POLLIN, 0}};
      int ready = poll(fds, 3, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        char scratch[64];
        if (read(0, scratch, sizeof scratch) <= 0) return;
      }
      if (ready > 0 && (fds[1].revents & POLLIN)) receive_one();
      if (ready > 0 && (fds[2].revents & POLLIN)) receive_one6();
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
      if (rule.family == AF_INET && rule.address == destination) {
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
    int64_t due = due_after(rule.delay_ms);
    auto queue_from = [&](in_addr_t source, const std::vector<uint8_t>& icmp) {
      if (queue_.size() < kMaxQueued) {
        queue_.push_back(
            {due, AF_INET, client, in6addr_any, in6addr_any, ip_datagram(source, client, icmp)});
      }
    };
    auto queue = [&](const std::vector<uint8_t>& icmp) { queue_from(rule.address, icmp); };
    uint16_t foreign = static_cast<uint16_t>(identifier ^ 0x5a5a);
    switch (action) {
      case '-':
        break;
      case 'q':
        queue(icmp4_error(4, 0, 0, datagram, length));
        break;
      case 'p':
        queue(icmp4_error(12, 0, htonl(20u << 24), datagram, length));
        break;
      case 'u':
        queue(icmp4_error(3, 3, 0, datagram, length));
        break;
      case 'f': {
        queue(echo_reply(request, request_length, foreign));
        std::vector<uint8_t> copy(datagram, datagram + length);
        put16(copy.data() + header + 4, foreign);
        queue(icmp4_error(3, 1, 0, copy.data(), copy.size()));
        break;
      }
      case 'x': {
        in_addr_t gateway = inet_addr("198.18.0.1");
        queue(icmp4_error(5, 1, gateway, datagram, length));
        queue(echo_reply(request, request_length, identifier));
        break;
      }
      case 'o':
        queue_from(inet_addr(kStraySource4), echo_reply(request, request_length, identifier));
        break;
      default: {
        int copies = action == 'r' ? 1 : action - '0';
        for (int i = 0; i < copies; ++i) queue(echo_reply(request, request_length, identifier));
      }
    }
  }

  // An ICMPv6 raw socket delivers the message without its IPv6 header; the
  // header's addresses and hop limit come with the message.
  void receive_one6() {
    uint8_t buffer[65536];
    sockaddr_in6 from{};
    iovec data{buffer, sizeof buffer};
    alignas(cmsghdr) uint8_t control[256];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(receive6_, &message, MSG_DONTWAIT);
    if (n < 8 || buffer[0] != kEcho6Request) return;
    in6_addr destination = in6addr_any;
    int hop_limit = 64;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != IPPROTO_IPV6) continue;
      if (c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        destination = info.ipi6_addr;
      } else if (c->cmsg_type == IPV6_HOPLIMIT) {
        std::memcpy(&hop_limit, CMSG_DATA(c), sizeof hop_limit);
      }
    }
    for (const Rule& rule : rules_) {
      if (rule.family == AF_INET6 && IN6_ARE_ADDR_EQUAL(&rule.address6, &destination)) {
        answer6(rule, from.sin6_addr, buffer, static_cast<size_t>(n), hop_limit);
        return;
      }
    }
  }

  // The request as it arrived: its IPv6 header rebuilt in front of it, for
  // the errors to quote.
  static std::vector<uint8_t> request_packet6(const in6_addr& client, const in6_addr& destination,
                                              const uint8_t* request, size_t length,
                                              int hop_limit) {
    std::vector<uint8_t> packet(kIp6HeaderSize + length);
    packet[0] = 0x60;
    put16(packet.data() + 4, static_cast<uint16_t>(length));
    packet[6] = IPPROTO_ICMPV6;
    packet[7] = static_cast<uint8_t>(hop_limit);
    std::memcpy(packet.data() + 8, &client, 16);
    std::memcpy(packet.data() + 24, &destination, 16);
    std::memcpy(packet.data() + kIp6HeaderSize, request, length);
    return packet;
  }

  static std::vector<uint8_t> icmp6_error(uint8_t type, uint8_t code, uint32_t word,
                                          const std::vector<uint8_t>& packet) {
    return icmp_error(type, code, word, packet.data(), std::min(packet.size(), kMaxQuoted6));
  }

  void answer6(const Rule& rule, const in6_addr& client, const uint8_t* request, size_t length,
               int hop_limit) {
    uint16_t identifier = get16(request + 4);
    uint16_t sequence = get16(request + 6);
    char action = rule.pattern[sequence % rule.pattern.size()];
    int64_t due = due_after(rule.delay_ms);
    auto queue_from = [&](const in6_addr& source, std::vector<uint8_t> icmp) {
      if (queue_.size() < kMaxQueued) {
        queue_.push_back({due, AF_INET6, 0, client, source, std::move(icmp)});
      }
    };
    auto queue = [&](std::vector<uint8_t> icmp) { queue_from(rule.address6, std::move(icmp)); };
    auto quoted = [&](uint16_t quoted_identifier) {
      std::vector<uint8_t> packet =
          request_packet6(client, rule.address6, request, length, hop_limit);
      put16(packet.data() + kIp6HeaderSize + 4, quoted_identifier);
      return packet;
    };
    uint16_t foreign = static_cast<uint16_t>(identifier ^ 0x5a5a);
    switch (action) {
      case '-':
        break;
      case 'p':  // erroneous header field, pointing at the next header field
        queue(icmp6_error(ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, htonl(6), quoted(identifier)));
        break;
      case 'u':
        queue(icmp6_error(ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT, 0, quoted(identifier)));
        break;
      case 'f':
        queue(echo_reply(request, length, foreign, kEcho6Reply));
        queue(icmp6_error(ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR, 0, quoted(foreign)));
        break;
      case 'o': {
        in6_addr stray{};
        inet_pton(AF_INET6, kStraySource6, &stray);
        queue_from(stray, echo_reply(request, length, identifier, kEcho6Reply));
        break;
      }
      default: {
        int copies = action == 'r' ? 1 : action - '0';
        for (int i = 0; i < copies; ++i)
          queue(echo_reply(request, length, identifier, kEcho6Reply));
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
      if (queue_[i].family == AF_INET) {
        send4(queue_[i]);
      } else {
        send6(queue_[i]);
      }
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  void send4(const PendingPacket& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = packet.destination;
    sendto(send_, packet.bytes.data(), packet.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
  }

  // The source address goes with each message; the kernel adds the header
  // and the ICMPv6 checksum.
  void send6(const PendingPacket& packet) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = packet.destination6;
    iovec data{const_cast<uint8_t*>(packet.bytes.data()), packet.bytes.size()};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_addr = packet.source6;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    sendmsg(send6_, &message, 0);
  }

  std::vector<Rule> rules_;
  std::vector<PendingPacket> queue_;  // in arrival order, so equal delays keep their order
  int receive_ = -1;
  int send_ = -1;
  int receive6_ = -1;
  int send6_ = -1;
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
