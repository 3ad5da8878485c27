// SPDX-License-Identifier: Apache-2.0
// Small raw-socket probe the network test bed checks itself with.
//
//   icmp_probe [-n COUNT] [-i INTERVAL_MS] [-w WAIT_MS] [-l TTL] [-b SIZE] [-q] ADDRESS
//
// Sends COUNT echo requests of SIZE bytes (ICMP header included, 64 by
// default; identifier: process id & 0xffff, sequence numbers 0 upwards) to
// ADDRESS, an IPv4 or IPv6 literal, one every INTERVAL_MS, and prints one
// line for every ICMP message that arrives until WAIT_MS after the last
// request:
//   type=T code=C from=SENDER id=own|foreign seq=S rtt_ms=R
// For errors, id and seq are those of the quoted request and rtt_ms is the
// time since that request was sent. Other messages (not echo replies nor
// quoting an echo request) print id=none. An IPv6 probe hears only echo
// replies and errors (types 1 to 4 and 129), never neighbour discovery.
// With -q it ends at its first own echo reply and exits 0, or 1 when none
// came (the bed's readiness check). Exits 0, or 2 on bad use.
#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "icmp/echo_request.h"

namespace {

constexpr size_t kIpHeaderSize = 20;
constexpr size_t kIp6HeaderSize = 40;

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// Stores the RFC 1071 checksum of `length` bytes at `field` (zero while summed).
void store_checksum(uint8_t* field, const uint8_t* data, size_t length) {
  const uint16_t sum = icmp_checksum(data, length);
  std::memcpy(field, &sum, sizeof sum);
}

uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// What differs between the families on the wire.
struct Family {
  int domain;
  int protocol;
  uint8_t echo_request;
  uint8_t echo_reply;
  size_t quoted_header;  // the offending packet's header in front of the quoted request
};
constexpr Family kIpv4{AF_INET, IPPROTO_ICMP, 8, 0, kIpHeaderSize};
constexpr Family kIpv6{AF_INET6, IPPROTO_ICMPV6, 128, 129, kIp6HeaderSize};

struct Probe {
  Family family;
  int sock;
  sockaddr_storage target;
  socklen_t target_length;
  uint16_t identifier;
  size_t size;
  std::vector<int64_t> sent_at;
  bool quit_at_reply = false;
  bool answered = false;  // an echo reply to one of its own requests came

  void send_request(uint16_t sequence) {
    std::vector<uint8_t> packet(size);
    packet[0] = family.echo_request;
    packet[4] = static_cast<uint8_t>(identifier >> 8);
    packet[5] = static_cast<uint8_t>(identifier);
    packet[6] = static_cast<uint8_t>(sequence >> 8);
    packet[7] = static_cast<uint8_t>(sequence);
    // The kernel computes the ICMPv6 checksum (it covers a pseudo header).
    if (family.domain == AF_INET) store_checksum(packet.data() + 2, packet.data(), packet.size());
    sent_at.push_back(now_us());
    sendto(sock, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target),
           target_length);
  }

  // `icmp` is the ICMP message of `length` bytes, without any IP header.
  void report(const uint8_t* icmp, size_t length, const char* sender) {
    if (length < 8 || icmp[0] == family.echo_request) return;  // requests to a local target
    const uint8_t* echo = nullptr;
    const size_t quoted = 8 + family.quoted_header;
    if (icmp[0] == family.echo_reply) {
      echo = icmp;
    } else if (length >= quoted + 8 && icmp[quoted] == family.echo_request) {
      echo = icmp + quoted;
    }
    int64_t rtt = -1;
    const char* id = "none";
    unsigned sequence = 0;
    if (echo != nullptr) {
      sequence = get16(echo + 6);
      id = get16(echo + 4) == identifier ? "own" : "foreign";
      answered = answered || (echo == icmp && get16(echo + 4) == identifier);
      if (sequence < sent_at.size()) rtt = now_us() - sent_at[sequence];
    }
    std::printf("type=%u code=%u from=%s id=%s seq=%u rtt_ms=%.3f\n", icmp[0], icmp[1], sender, id,
                sequence, static_cast<double>(rtt) / 1000.0);
  }

  // False once nothing is queued.
  bool receive_one() {
    uint8_t buffer[65536];
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(sock, buffer, sizeof buffer, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n <= 0) return false;
    char sender[INET6_ADDRSTRLEN] = "?";
    if (family.domain == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, sender,
                sizeof sender);
      report(buffer, static_cast<size_t>(n), sender);
      return true;
    }
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, sender, sizeof sender);
    size_t header = static_cast<size_t>(buffer[0] & 0x0f) * 4;
    if (static_cast<size_t>(n) >= header + 8) {
      report(buffer + header, static_cast<size_t>(n) - header, sender);
    }
    return true;
  }

  void collect_until(int64_t end) {
    for (int64_t now = now_us(); now < end; now = now_us()) {
      if (quit_at_reply && answered) return;
      pollfd fd{sock, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>((end - now + 999) / 1000)) > 0) receive_one();
    }
    // What came in time but was still queued when a crowded machine let the
    // probe run again past its end.
    while (receive_one()) {
    }
  }
};

bool open_probe(const char* address, int hops, Probe& probe) {
  std::memset(&probe.target, 0, sizeof probe.target);
  auto* target4 = reinterpret_cast<sockaddr_in*>(&probe.target);
  auto* target6 = reinterpret_cast<sockaddr_in6*>(&probe.target);
  if (inet_pton(AF_INET, address, &target4->sin_addr) == 1) {
    probe.family = kIpv4;
    target4->sin_family = AF_INET;
    probe.target_length = sizeof *target4;
  } else if (inet_pton(AF_INET6, address, &target6->sin6_addr) == 1) {
    probe.family = kIpv6;
    target6->sin6_family = AF_INET6;
    probe.target_length = sizeof *target6;
  } else {
    return false;
  }
  probe.sock = socket(probe.family.domain, SOCK_RAW | SOCK_CLOEXEC, probe.family.protocol);
  if (probe.sock < 0) {
    std::perror("icmp_probe: socket");
    std::exit(1);
  }
  if (probe.family.domain == AF_INET) {
    setsockopt(probe.sock, IPPROTO_IP, IP_TTL, &hops, sizeof hops);
    return true;
  }
  setsockopt(probe.sock, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
  icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  for (int type : {ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED, ICMP6_PARAM_PROB,
                   ICMP6_ECHO_REPLY}) {
    ICMP6_FILTER_SETPASS(type, &filter);
  }
  setsockopt(probe.sock, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 1;
  int interval_ms = 10;
  int wait_ms = 500;
  int hops = 64;
  long size = 64;
  int option;
  bool quit_at_reply = false;
  while ((option = getopt(argc, argv, "n:i:w:l:b:q")) != -1) {
    switch (option) {
      case 'n':
        count = std::atoi(optarg);
        break;
      case 'i':
        interval_ms = std::atoi(optarg);
        break;
      case 'w':
        wait_ms = std::atoi(optarg);
        break;
      case 'l':
        hops = std::atoi(optarg);
        break;
      case 'b':
        size = std::atol(optarg);
        break;
      case 'q':
        quit_at_reply = true;
        break;
      default:
        return 2;
    }
  }
  if (optind + 1 != argc || count < 0 || count > 100 || wait_ms < 0 || wait_ms > 10000 ||
      interval_ms < 0 || interval_ms > 1000 || size < 16 || size > 65000) {
    std::fprintf(stderr,
                 "usage: icmp_probe [-n COUNT] [-i MS] [-w MS] [-l TTL] [-b SIZE] [-q] ADDRESS\n");
    return 2;
  }
  Probe probe{};
  if (!open_probe(argv[optind], hops, probe)) return 2;
  probe.identifier = static_cast<uint16_t>(getpid() & 0xffff);
  probe.size = static_cast<size_t>(size);
  probe.quit_at_reply = quit_at_reply;
  for (int i = 0; i < count && !(quit_at_reply && probe.answered); ++i) {
    probe.send_request(static_cast<uint16_t>(i));
    probe.collect_until(now_us() + int64_t{interval_ms} * 1000);
  }
  probe.collect_until(now_us() + int64_t{wait_ms} * 1000);
  return quit_at_reply && !probe.answered ? 1 : 0;
}
