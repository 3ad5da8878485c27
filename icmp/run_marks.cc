// SPDX-License-Identifier: Apache-2.0
#include "icmp/run_marks.h"

#include <sys/random.h>
#include <unistd.h>

#include "common/monotonic_clock.h"
#include "icmp/icmp_run.h"

namespace {

// The block the next run starts at; SEQUENCE_BLOCK_COUNT until the first run
// draws a random one, so two processes with the same identifier seldom meet.
uint16_t next_block = SEQUENCE_BLOCK_COUNT;
uint32_t process_nonce = 0;
bool nonce_drawn = false;

}  // namespace

uint32_t random_u32() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
  // Early in boot the pool may not be ready; the clock and pid still differ
  // between runs and between processes.
  const uint64_t now = monotonic_us();
  return static_cast<uint32_t>(now ^ (now >> 32)) ^ (static_cast<uint32_t>(getpid()) << 16);
}

uint32_t run_nonce() {
  if (!nonce_drawn) {
    process_nonce = random_u32();
    nonce_drawn = true;
  }
  return process_nonce;
}

void take_run_marks(uint16_t target_count) {
  if (next_block >= SEQUENCE_BLOCK_COUNT) {
    next_block = static_cast<uint16_t>(random_u32() % SEQUENCE_BLOCK_COUNT);
  }
  icmp_run.nonce = run_nonce();
  icmp_run.sequence_base = static_cast<uint16_t>(next_block * SEQUENCE_BLOCK);
  next_block = static_cast<uint16_t>((next_block + target_count) % SEQUENCE_BLOCK_COUNT);
}

uint16_t block_start(uint16_t base, uint16_t index) {
  return static_cast<uint16_t>((uint32_t{base} + uint32_t{index} * SEQUENCE_BLOCK) % SEQUENCE_BLOCK_SPACE);
}

bool locate_sequence(uint16_t base, uint16_t sequence, uint16_t* index, uint16_t* packet) {
  if (sequence >= SEQUENCE_BLOCK_SPACE || base >= SEQUENCE_BLOCK_SPACE) return false;
  const uint32_t offset = (uint32_t{sequence} + SEQUENCE_BLOCK_SPACE - base) % SEQUENCE_BLOCK_SPACE;
  *index = static_cast<uint16_t>(offset / SEQUENCE_BLOCK);
  *packet = static_cast<uint16_t>(offset % SEQUENCE_BLOCK);
  return true;
}
