// SPDX-License-Identifier: Apache-2.0
#include "icmp/icmp6_socket.h"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <initializer_list>

#include "icmp/icmp6_error_text.h"

int open_icmp6_socket() {
  const int sock = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (sock < 0) return sock;
  icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  for (uint8_t type :
       {ICMP6_TYPE_ECHO_REPLY, ICMP6_TYPE_DEST_UNREACHABLE, ICMP6_TYPE_PACKET_TOO_BIG,
        ICMP6_TYPE_TIME_EXCEEDED, ICMP6_TYPE_PARAMETER_PROBLEM}) {
    ICMP6_FILTER_SETPASS(type, &filter);
  }
  setsockopt(sock, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  // Every datagram carries the kernel's receive time: a round trip then
  // ends when the reply arrived, not when the run got to read it.
  const int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return sock;
}
