#include "icmp/receive_filter.h"

#include <sys/socket.h>

#include "icmp/echo_request.h"

namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;

constexpr sock_filter statement(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
constexpr sock_filter jump(uint16_t code, uint32_t k, uint8_t if_true, uint8_t if_false) {
  return sock_filter{code, if_true, if_false, k};
}

// What the kernel charges per queued datagram beyond its bytes (socket buffer
// bookkeeping); generous, since a short queue shows as false loss.
constexpr uint64_t kPerDatagramOverhead = 1024;

}  // namespace

void build_receive_filter(uint16_t icmp_id, uint32_t nonce, sock_filter (&program)[RECEIVE_FILTER_LENGTH]) {
  // A raw socket's datagram starts with the IPv4 header; X holds its length.
  // Jump offsets count from the next instruction: ACCEPT is 20, DROP 21.
  const sock_filter code[RECEIVE_FILTER_LENGTH] = {
      /* 0 */ statement(BPF_LDX | BPF_B | BPF_MSH, 0),
      /* 1 */ statement(BPF_LD | BPF_B | BPF_IND, 0),  // ICMP type
      /* 2 */ jump(BPF_JMP | BPF_JEQ | BPF_K, kEchoReply, 0, 4),
      /* 3 */ statement(BPF_LD | BPF_H | BPF_IND, 4),  // identifier
      /* 4 */ jump(BPF_JMP | BPF_JEQ | BPF_K, icmp_id, 0, 16),
      /* 5 */ statement(BPF_LD | BPF_W | BPF_IND, ECHO_NONCE_OFFSET),
      /* 6 */ jump(BPF_JMP | BPF_JEQ | BPF_K, nonce, 13, 14),
      /* 7 */ jump(BPF_JMP | BPF_JEQ | BPF_K, 3, 3, 0),  // destination unreachable
      /* 8 */ jump(BPF_JMP | BPF_JEQ | BPF_K, 4, 2, 0),  // source quench
      /* 9 */ jump(BPF_JMP | BPF_JEQ | BPF_K, 11, 1, 0),  // time exceeded
      /* 10 */ jump(BPF_JMP | BPF_JEQ | BPF_K, 12, 0, 10),  // parameter problem
      // The quoted datagram starts 8 bytes in; its own header length moves X
      // to 8 bytes before the quoted ICMP header.
      /* 11 */ statement(BPF_LD | BPF_B | BPF_IND, 8),
      /* 12 */ statement(BPF_ALU | BPF_AND | BPF_K, 0x0f),
      /* 13 */ statement(BPF_ALU | BPF_LSH | BPF_K, 2),
      /* 14 */ statement(BPF_ALU | BPF_ADD | BPF_X, 0),
      /* 15 */ statement(BPF_MISC | BPF_TAX, 0),
      /* 16 */ statement(BPF_LD | BPF_B | BPF_IND, 8),  // quoted type
      /* 17 */ jump(BPF_JMP | BPF_JEQ | BPF_K, kEchoRequest, 0, 3),
      /* 18 */ statement(BPF_LD | BPF_H | BPF_IND, 12),  // quoted identifier
      /* 19 */ jump(BPF_JMP | BPF_JEQ | BPF_K, icmp_id, 0, 1),
      /* 20 */ statement(BPF_RET | BPF_K, 0xffffffffu),  // accept whole
      /* 21 */ statement(BPF_RET | BPF_K, 0),            // drop
  };
  for (size_t i = 0; i < RECEIVE_FILTER_LENGTH; ++i) program[i] = code[i];
}

int receive_queue_bytes(uint16_t packets, uint16_t targets, uint16_t packet_size) {
  // Each answer comes back with an IP header, and an error quotes a request
  // besides; twice the bytes covers both plus the kernel's rounding.
  const uint64_t per_datagram = 2 * (uint64_t{packet_size} + 60) + kPerDatagramOverhead;
  const uint64_t wanted = uint64_t{packets} * targets * per_datagram;
  if (wanted < static_cast<uint64_t>(RECEIVE_QUEUE_MIN)) return RECEIVE_QUEUE_MIN;
  if (wanted > static_cast<uint64_t>(RECEIVE_QUEUE_MAX)) return RECEIVE_QUEUE_MAX;
  return static_cast<int>(wanted);
}

void prepare_receive_queue(int sock, uint16_t icmp_id, uint32_t nonce, uint16_t packets,
                           uint16_t targets, uint16_t packet_size) {
  if (sock < 0) return;
  sock_filter program[RECEIVE_FILTER_LENGTH];
  build_receive_filter(icmp_id, nonce, program);
  const sock_fprog filter{static_cast<unsigned short>(RECEIVE_FILTER_LENGTH), program};
  setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter);
  // Root may go past the system's limit; memory is only taken for datagrams
  // actually queued.
  const int bytes = receive_queue_bytes(packets, targets, packet_size);
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}
