// SPDX-License-Identifier: Apache-2.0
#include "icmp/kept_sockets.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "icmp/echo_request.h"
#include "icmp/icmp6_socket.h"
#include "icmp/icmp_socket.h"
#include "icmp/receive_filter.h"
#include "icmp/receive_filter6.h"

namespace {

struct KeptSocket {
  int fd;           // -1 while none is open
  int open_error;   // errno of the last failed open; 0 when none failed
  int queue_bytes;  // receive queue asked for; 0 before the first ask
  int hops;         // hop limit set on it; -1 before the first
};

KeptSocket kept_ipv4{-1, 0, 0, -1};
KeptSocket kept_ipv6{-1, 0, 0, -1};

KeptSocket& kept(int family) { return family == AF_INET6 ? kept_ipv6 : kept_ipv4; }

// Descriptors every request may need at once besides the kept ones: 0, 1
// and 2, the result file, a plugin's pipes and pidfd, a lookup's pipe, with
// room to spare.
constexpr rlim_t kDescriptorsForRequests = 32;

void attach_filters(int family, int sock, uint16_t icmp_id, uint32_t nonce) {
  if (family == AF_INET6) {
    if (!attach_receive_program6(sock, icmp_id, nonce, ECHO_NONCE_OFFSET))
      attach_receive_filter6(sock, icmp_id, nonce, ECHO_NONCE_OFFSET);
  } else if (!attach_receive_program(sock, icmp_id, nonce)) {
    attach_classic_receive_filter(sock, icmp_id, nonce);
  }
}

}  // namespace

int take_kept_socket(int family, uint16_t icmp_id, uint32_t nonce) {
  KeptSocket& socket = kept(family);
  if (socket.fd >= 0) return socket.fd;
  const int fd = family == AF_INET6 ? open_icmp6_socket() : open_icmp_socket();
  if (fd < 0) {
    socket.open_error = errno;
    return -1;
  }
  attach_filters(family, fd, icmp_id, nonce);
  socket = KeptSocket{fd, 0, 0, -1};
  return fd;
}

int kept_socket_open_error(int family) { return kept(family).open_error; }

void set_kept_socket_hops(int family, int hops) {
  KeptSocket& socket = kept(family);
  if (socket.fd < 0 || socket.hops == hops) return;
  if (family == AF_INET6) {
    setsockopt(socket.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
  } else {
    // One byte, as the platform accepts for IP_TTL.
    const unsigned char ttl = static_cast<unsigned char>(hops);
    setsockopt(socket.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  }
  socket.hops = hops;
}

void prepare_kept_socket(int family, int bytes) {
  KeptSocket& socket = kept(family);
  if (socket.fd < 0) return;
  if (bytes > socket.queue_bytes) {
    // Root may go past the system's limit; memory is only taken for
    // datagrams actually queued.
    if (setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
      setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    socket.queue_bytes = bytes;
  }
  discard_queued(socket.fd);
}

void drop_kept_socket(int family) {
  KeptSocket& socket = kept(family);
  if (socket.fd >= 0) close(socket.fd);
  socket = KeptSocket{-1, socket.open_error, 0, -1};
}

bool may_keep_sockets() {
  // -1 before the first ask; the executor never changes its own limit.
  static int room = -1;
  if (room < 0) {
    rlimit limit{};
    room = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= kDescriptorsForRequests;
  }
  return room == 1;
}
