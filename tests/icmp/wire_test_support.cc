#include "icmp/wire_test_support.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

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
                                        int32_t send_usec, int size) {
  std::vector<uint8_t> message(static_cast<size_t>(size), 0);
  message[0] = 0;
  put_net_u16(message, 4, id);
  put_net_u16(message, 6, sequence);
  std::memcpy(message.data() + 8, &send_sec, 4);
  std::memcpy(message.data() + 12, &send_usec, 4);
  const uint16_t tag = 10;
  std::memcpy(message.data() + 16, &tag, 2);
  return message;
}

std::vector<uint8_t> icmp_error_message(uint8_t type, uint8_t code, uint8_t quoted_type,
                                        uint16_t quoted_id, uint16_t quoted_sequence) {
  std::vector<uint8_t> message(8 + 20 + 8, 0);
  message[0] = type;
  message[1] = code;
  message[8] = 0x45;
  message[8 + 9] = IPPROTO_ICMP;
  message[28] = quoted_type;
  put_net_u16(message, 32, quoted_id);
  put_net_u16(message, 34, quoted_sequence);
  return message;
}

bool running_as_root() { return geteuid() == 0; }
