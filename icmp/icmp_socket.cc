#include "icmp/icmp_socket.h"

#include <linux/icmp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace {

// With -i 0 -I 0 up to 20 requests to each of up to 126 targets leave before
// the first reply is read, and probing the local host the socket also gets a
// copy of every request. The default queue holds about two hundred such
// datagrams and drops the rest, which the report would count as lost (and the
// run would wait out its time-out for them). Root may go past the system's
// limit; memory is only taken for datagrams actually queued.
constexpr int RECEIVE_QUEUE_BYTES = 4 << 20;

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
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &RECEIVE_QUEUE_BYTES,
                 sizeof RECEIVE_QUEUE_BYTES) != 0)
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &RECEIVE_QUEUE_BYTES, sizeof RECEIVE_QUEUE_BYTES);
  const icmp_filter filter{~EXAMINED_TYPES};  // a set bit drops its type
  setsockopt(sock, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  return sock;
}
