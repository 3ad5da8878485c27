// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "icmp/icmp_run.h"

// What a run left: its return code and its output text.
struct RunOutcome {
  int code;
  std::string output;
};

// Runs `body(context)` as the body of a built-in run on `sock` (the run closes
// it). The body and everything it calls may end the run by the jump, so it
// must keep only trivially destructible objects in its frames.
RunOutcome run_inside(RunBody body, void* context, int sock = -1);

// A writable argv with a null slot after the last word; outlives any run that
// uses it (it lives in the test's frame, above the return point).
class ArgumentVector {
 public:
  explicit ArgumentVector(const std::vector<std::string>& words);
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// A datagram as a raw ICMP socket delivers it: a 20-byte IPv4 header (or
// `header_words` 32-bit words) followed by the ICMP message.
std::vector<uint8_t> ipv4_datagram(const std::vector<uint8_t>& icmp_message, int header_words = 5);

// An echo reply message of `size` bytes carrying `send_sec`/`send_usec` and
// `nonce` as the echoed payload.
std::vector<uint8_t> echo_reply_message(uint16_t id, uint16_t sequence, int32_t send_sec,
                                        int32_t send_usec, int size = 64, uint32_t nonce = 0);

// An ICMP error message of `type`/`code` quoting a 20-byte IPv4 header to
// `quoted_destination` and the first 8 bytes of an ICMP message of
// `quoted_type`, `quoted_id`, `quoted_sequence`.
std::vector<uint8_t> icmp_error_message(uint8_t type, uint8_t code, uint8_t quoted_type,
                                        uint16_t quoted_id, uint16_t quoted_sequence,
                                        in_addr_t quoted_destination = 0);

// The same error quoting a whole request of `request_size` bytes carrying
// `nonce`, behind a quoted IPv4 header of `header_words` words.
std::vector<uint8_t> icmp_error_quoting_all(uint8_t type, uint8_t code, uint16_t quoted_id,
                                            uint16_t quoted_sequence, in_addr_t quoted_destination,
                                            uint32_t nonce, int header_words = 5,
                                            int request_size = 64);

// True when running as root (raw sockets allowed).
bool running_as_root();

// The full entry, as the executor calls it: builtin_icmp_check on
// "/opt/probe/check_icmp" followed by `words`, with a 16384-byte buffer.
RunOutcome check(const std::vector<std::string>& words);

// Runs the program at `path` with no arguments and returns its standard
// output; gives up (killing it by its pid) after `limit_ms` milliseconds.
std::string program_output(const std::string& path, int limit_ms = 10000);

// Sequence number of packet `packet` of target `target` in a run whose first
// block starts at 0.
inline uint16_t collector_seq(int target, int packet) {
  return static_cast<uint16_t>(target * 20 + packet);
}

// Sets the run up for the collector's handlers alone: `count` zeroed targets
// in `table`, five packets sent to each 1.5 ms ago (all outstanding), the
// run's identifier and nonce. The caller gives each target its address.
void prepare_collector_run(ProbeTarget* targets, ProbeTarget** table, int count, uint16_t icmp_id,
                           uint32_t nonce);
