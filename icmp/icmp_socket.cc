// SPDX-License-Identifier: Apache-2.0
#include "icmp/icmp_socket.h"

#include <linux/icmp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace {

// Every other type is ignored on receipt anyway; the kernel drops them before
// they cost a wake-up, above all the copy of each request that the socket gets
// when a target is the local host.
constexpr uint32_t EXAMINED_TYPES = 1u << ICMP_ECHOREPLY | 1u << ICMP_DEST_UNREACH |
                                    1u << ICMP_SOURCE_QUENCH | 1u << ICMP_TIME_EXCEEDED |
                                    1u << ICMP_PARAMETERPROB;

}  // namespace

int open_icmp_socket() {
  const int sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (sock < 0) return sock;
  const icmp_filter filter{~EXAMINED_TYPES};  // a set bit drops its type
  setsockopt(sock, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  // Every datagram carries the kernel's receive time: a round trip then
  // ends when the reply arrived, not when the run got to read it.
  const int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return sock;
}
