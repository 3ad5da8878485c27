// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <netinet/in.h>

#include <cstdint>

// Resolves `name` to its first IPv4 address, giving up at `deadline`
// (monotonic microseconds). The lookup runs in a child process that writes
// the address into a pipe: a resolver that hangs is killed and reaped at the
// deadline, so nothing of an abandoned lookup outlives the call, and the
// caller's stack is never left from inside the resolver.
enum class LookupResult {
  resolved,    // *address holds the first address
  no_address,  // the name exists but has no address of the family asked for
  failed,      // unknown name, resolver failure, or not answered in time
  not_started,  // the lookup's pipe or child could not be made; errno says why
};
LookupResult resolve_before(const char* name, uint64_t deadline, in_addr_t* address);

// The same for the first IPv6 address of `name`.
LookupResult resolve6_before(const char* name, uint64_t deadline, in6_addr* address);
