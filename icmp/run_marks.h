// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

// What tells a run's requests from those of every other run, of this executor
// or of another one with the same identifier:
// - a random nonce per process, carried in every request's payload and
//   checked in every reply (and in every error whose quote reaches it), so an
//   executor with the same identifier (another PID namespace) is told apart;
//   it stays for the process's life, so the kernel-side filter that checks it
//   is built once;
// - sequence numbers in blocks of SEQUENCE_BLOCK, one block per target, that
//   go on from run to run from a random first block per process. A late reply
//   or error of an earlier run therefore names a block the current run does
//   not use. Blocks start at multiples of SEQUENCE_BLOCK below
//   SEQUENCE_BLOCK_SPACE, so packet k of any target always has a sequence
//   number equal to k modulo SEQUENCE_BLOCK.

// One block per target: room for the most packets a run may send to it.
inline constexpr uint16_t SEQUENCE_BLOCK = 20;
inline constexpr uint16_t SEQUENCE_BLOCK_COUNT = 65535 / SEQUENCE_BLOCK;  // 3276
inline constexpr uint32_t SEQUENCE_BLOCK_SPACE = uint32_t{SEQUENCE_BLOCK} * SEQUENCE_BLOCK_COUNT;

// Takes `target_count` blocks for the run (drawing the process's nonce and
// first block on the first call): sets icmp_run.nonce and
// icmp_run.sequence_base.
void take_run_marks(uint16_t target_count);

// The first sequence number of target `index`'s block in a run whose first
// block starts at `base`.
uint16_t block_start(uint16_t base, uint16_t index);

// Where `sequence` lies in a run whose first block starts at `base`: the
// target index and the packet number within its block. False when the number
// lies outside every block this numbering can give out.
bool locate_sequence(uint16_t base, uint16_t sequence, uint16_t* index, uint16_t* packet);

// The process's nonce, drawn on the first call (the first run's, or the
// first kept socket's, whose filter checks it).
uint32_t run_nonce();

// A random 32-bit value from the kernel; never blocks.
uint32_t random_u32();
