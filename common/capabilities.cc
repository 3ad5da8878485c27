// SPDX-License-Identifier: Apache-2.0
#include "common/capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The raw system calls: no library beyond the C library is needed.
struct CapabilitySets {
  __user_cap_header_struct header;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
};

bool read_capabilities(CapabilitySets* sets) {
  *sets = CapabilitySets{};
  sets->header.version = _LINUX_CAPABILITY_VERSION_3;
  sets->header.pid = 0;
  return syscall(SYS_capget, &sets->header, sets->data) == 0;
}

}  // namespace

bool has_effective_capability(int capability) {
  if (capability < 0 || CAP_TO_INDEX(capability) >= _LINUX_CAPABILITY_U32S_3) return false;
  CapabilitySets sets;
  if (!read_capabilities(&sets)) return false;
  return (sets.data[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
}

bool drop_inheritable_capabilities() {
  bool dropped = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0;
  CapabilitySets sets;
  if (!read_capabilities(&sets)) return false;
  bool any_inheritable = false;
  for (auto& word : sets.data) {
    any_inheritable = any_inheritable || word.inheritable != 0;
    word.inheritable = 0;
  }
  if (any_inheritable && syscall(SYS_capset, &sets.header, sets.data) != 0) dropped = false;
  return dropped;
}
