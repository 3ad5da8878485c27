// SPDX-License-Identifier: Apache-2.0
#pragma once

// Shared set-up of the fuzz targets. Included once by each target (each is a
// program of its own), so the definitions below exist once per program.

#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>

// No fuzz input may send a packet or ask a name server. As root the target
// moves into a network namespace of its own, which has nothing but a loopback
// that is down, so even a raw socket reaches nobody.
inline void enter_empty_network() {
  if (geteuid() == 0) (void)unshare(CLONE_NEWNET);
}

// The host entry of a stand-in lookup: `count` addresses of `length` bytes
// each (0 to 2) in static storage, or a failed lookup when `count` is -1.
inline hostent* stand_in_host_entry(const char* name, int family, const void* addresses, int length,
                                    int count) {
  static unsigned char storage[2][16];
  static char* address_list[3];
  static char* no_aliases[1];
  static hostent entry;
  if (count < 0) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    std::memcpy(storage[i], static_cast<const unsigned char*>(addresses) + i * length, length);
    address_list[i] = reinterpret_cast<char*>(storage[i]);
  }
  address_list[count] = nullptr;
  entry.h_name = const_cast<char*>(name);
  entry.h_aliases = no_aliases;
  entry.h_addrtype = family;
  entry.h_length = length;
  entry.h_addr_list = address_list;
  return &entry;
}

// How many addresses a stand-in name has: "localhost" 1, "two.test" 2,
// "empty.test" none; -1 for every other name, whose lookup fails.
inline int stand_in_address_count(const char* name) {
  if (std::strcmp(name, "localhost") == 0) return 1;
  if (std::strcmp(name, "two.test") == 0) return 2;
  if (std::strcmp(name, "empty.test") == 0) return 0;
  return -1;
}

// Stand-in for the resolver, which would otherwise read the system's
// configuration and query its name servers: "localhost" and a two-address name
// resolve, every other name fails. Defined in the program, so it takes the
// place of the C library's for the code under test.
extern "C" hostent* gethostbyname(const char* name) {
  const int count = stand_in_address_count(name);
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  const in_addr_t two[2] = {htonl(0xC6336401), htonl(0xC6336402)};  // 198.51.100.1 and .2
  return stand_in_host_entry(name, AF_INET, count == 1 ? &loopback : two, 4, count);
}

// The same names for IPv6 lookups (-6): "localhost" is ::1, "two.test" has
// 2001:db8::1 and 2001:db8::2, every other name fails.
extern "C" hostent* gethostbyname2(const char* name, int family) {
  if (family != AF_INET6) return gethostbyname(name);
  const int count = stand_in_address_count(name);
  in6_addr two[2] = {};
  for (int i = 0; i < 2; ++i) {
    two[i].s6_addr[0] = 0x20;
    two[i].s6_addr[1] = 0x01;
    two[i].s6_addr[2] = 0x0d;
    two[i].s6_addr[3] = 0xb8;
    two[i].s6_addr[15] = static_cast<uint8_t>(i + 1);
  }
  return stand_in_host_entry(name, AF_INET6, count == 1 ? &in6addr_loopback : two, 16, count);
}
