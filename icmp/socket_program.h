// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <linux/bpf.h>

#include <cstddef>
#include <cstdint>

// One instruction of an eBPF program.
bpf_insn bpf_instruction(uint8_t code, uint8_t dst, uint8_t src, int16_t offset, int32_t imm);

// A socket filter program loaded into the kernel once and attached to every
// run's socket by reference: compiling a classic filter anew for each socket
// costs more than a whole check on loopback. The program depends only on the
// identifier, the nonce and where the nonce lies, which stay the same for the
// process's life, so it is loaded again only if they change. Plain record:
// the descriptor is kept (close-on-exec) until the process ends.
struct LoadedSocketProgram {
  int fd;  // -1 while none is loaded
  uint16_t icmp_id;
  uint32_t nonce;
  uint32_t nonce_offset;
};

// The descriptor of `slot`'s program for `icmp_id`, `nonce` and
// `nonce_offset`, loading
// `program` (`length` instructions) first when `slot` holds none or one for
// other values; -1 when the kernel refuses to load it (for instance an
// unprivileged caller where unprivileged eBPF is off).
int loaded_socket_program(LoadedSocketProgram& slot, uint16_t icmp_id, uint32_t nonce,
                          uint32_t nonce_offset, const bpf_insn* program, size_t length);
