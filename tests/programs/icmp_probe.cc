// Small raw-socket probe the network test bed checks itself with.
//
//   icmp_probe [-n COUNT] [-i INTERVAL_MS] [-w WAIT_MS] [-l TTL] ADDRESS
//
// Sends COUNT echo requests (identifier: process id & 0xffff, sequence
// numbers 0 upwards, send time in the data) to ADDRESS, one every
// INTERVAL_MS, and prints one line for every ICMP message that arrives until
// WAIT_MS after the last request:
//   type=T code=C from=SENDER id=own|foreign seq=S rtt_ms=R
// For errors, id and seq are those of the quoted request and rtt_ms is the
// time since that request was sent. Other messages (not echo replies nor
// quoting an echo request) print id=none. Exits 0, or 2 on bad use.
#include <arpa/inet.h>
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

struct Probe {
  int sock;
  sockaddr_in target;
  uint16_t identifier;
  std::vector<int64_t> sent_at;

  void send_request(uint16_t sequence) {
    uint8_t packet[64] = {8, 0, 0, 0};
    packet[4] = static_cast<uint8_t>(identifier >> 8);
    packet[5] = static_cast<uint8_t>(identifier);
    packet[6] = static_cast<uint8_t>(sequence >> 8);
    packet[7] = static_cast<uint8_t>(sequence);
    store_checksum(packet + 2, packet, sizeof packet);
    sent_at.push_back(now_us());
    sendto(sock, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
  }

  void report(const uint8_t* buffer, ssize_t n, in_addr sender) {
    size_t header = static_cast<size_t>(buffer[0] & 0x0f) * 4;
    if (static_cast<size_t>(n) < header + 8) return;
    const uint8_t* icmp = buffer + header;
    size_t length = static_cast<size_t>(n) - header;
    const uint8_t* echo = nullptr;
    if (icmp[0] == 0) {
      echo = icmp;
    } else if (icmp[0] != 8 && length >= 8 + 20 + 8 && icmp[8 + 20] == 8) {
      echo = icmp + 8 + 20;
    }
    if (icmp[0] == 8) return;  // requests seen on the way out of a local target
    int64_t rtt = -1;
    const char* id = "none";
    unsigned sequence = 0;
    if (echo != nullptr) {
      sequence = get16(echo + 6);
      id = get16(echo + 4) == identifier ? "own" : "foreign";
      if (sequence < sent_at.size()) rtt = now_us() - sent_at[sequence];
    }
    std::printf("type=%u code=%u from=%s id=%s seq=%u rtt_ms=%.3f\n", icmp[0], icmp[1],
                inet_ntoa(sender), id, sequence, static_cast<double>(rtt) / 1000.0);
  }

  void collect_until(int64_t end) {
    for (int64_t now = now_us(); now < end; now = now_us()) {
      pollfd fd{sock, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>((end - now + 999) / 1000)) <= 0) continue;
      uint8_t buffer[4096];
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      ssize_t n = recvfrom(sock, buffer, sizeof buffer, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n > 0) report(buffer, n, from.sin_addr);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  int count = 1;
  int interval_ms = 10;
  int wait_ms = 500;
  int ttl = 64;
  int option;
  while ((option = getopt(argc, argv, "n:i:w:l:")) != -1) {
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
        ttl = std::atoi(optarg);
        break;
      default:
        return 2;
    }
  }
  if (optind + 1 != argc || count < 0 || count > 100 || wait_ms < 0 || wait_ms > 10000 ||
      interval_ms < 0 || interval_ms > 1000) {
    std::fprintf(stderr, "usage: icmp_probe [-n COUNT] [-i MS] [-w MS] [-l TTL] ADDRESS\n");
    return 2;
  }
  Probe probe{};
  probe.target.sin_family = AF_INET;
  if (inet_pton(AF_INET, argv[optind], &probe.target.sin_addr) != 1) return 2;
  probe.identifier = static_cast<uint16_t>(getpid() & 0xffff);
  probe.sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (probe.sock < 0) {
    std::perror("icmp_probe: socket");
    return 1;
  }
  setsockopt(probe.sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  for (int i = 0; i < count; ++i) {
    probe.send_request(static_cast<uint16_t>(i));
    probe.collect_until(now_us() + int64_t{interval_ms} * 1000);
  }
  probe.collect_until(now_us() + int64_t{wait_ms} * 1000);
  return 0;
}
