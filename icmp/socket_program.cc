// SPDX-License-Identifier: Apache-2.0
#include "icmp/socket_program.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

bpf_insn bpf_instruction(uint8_t code, uint8_t dst, uint8_t src, int16_t offset, int32_t imm) {
  bpf_insn insn;
  std::memset(&insn, 0, sizeof insn);
  insn.code = code;
  insn.dst_reg = dst & 0x0f;
  insn.src_reg = src & 0x0f;
  insn.off = offset;
  insn.imm = imm;
  return insn;
}

int loaded_socket_program(LoadedSocketProgram& slot, uint16_t icmp_id, uint32_t nonce,
                          uint32_t nonce_offset, const bpf_insn* program, size_t length) {
  if (slot.fd >= 0 && slot.icmp_id == icmp_id && slot.nonce == nonce &&
      slot.nonce_offset == nonce_offset)
    return slot.fd;
  if (slot.fd >= 0) {
    close(slot.fd);
    slot.fd = -1;
  }
  static const char kLicense[] = "GPL";
  bpf_attr load;
  std::memset(&load, 0, sizeof load);
  load.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  load.insns = reinterpret_cast<uintptr_t>(program);
  load.insn_cnt = static_cast<uint32_t>(length);
  load.license = reinterpret_cast<uintptr_t>(kLicense);
  // Program descriptors are created close-on-exec by the kernel.
  const long fd = syscall(SYS_bpf, BPF_PROG_LOAD, &load, sizeof load);
  if (fd < 0) return -1;
  slot = LoadedSocketProgram{static_cast<int>(fd), icmp_id, nonce, nonce_offset};
  return slot.fd;
}
