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

// Stand-in for the resolver, which would otherwise read the system's
// configuration and query its name servers: "localhost" and a two-address name
// resolve, every other name fails. Defined in the program, so it takes the
// place of the C library's for the code under test.
extern "C" hostent* gethostbyname(const char* name) {
  static in_addr_t addresses[2];
  static char* address_list[3];
  static char* no_aliases[1];
  static hostent entry;
  int count = 0;
  if (std::strcmp(name, "localhost") == 0) {
    addresses[0] = htonl(INADDR_LOOPBACK);
    count = 1;
  } else if (std::strcmp(name, "two.test") == 0) {
    addresses[0] = htonl(0xC6336401);  // 198.51.100.1
    addresses[1] = htonl(0xC6336402);  // 198.51.100.2
    count = 2;
  } else if (std::strcmp(name, "empty.test") == 0) {
    count = 0;
  } else {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  for (int i = 0; i < count; ++i) address_list[i] = reinterpret_cast<char*>(&addresses[i]);
  address_list[count] = nullptr;
  entry.h_name = const_cast<char*>(name);
  entry.h_aliases = no_aliases;
  entry.h_addrtype = AF_INET;
  entry.h_length = 4;
  entry.h_addr_list = address_list;
  return &entry;
}

// The same names for IPv6 lookups (-6): "localhost" is ::1, "two.test" has
// 2001:db8::1 and 2001:db8::2, every other name fails.
extern "C" hostent* gethostbyname2(const char* name, int family) {
  if (family != AF_INET6) return gethostbyname(name);
  static in6_addr addresses[2];
  static char* address_list[3];
  static char* no_aliases[1];
  static hostent entry;
  int count = 0;
  if (std::strcmp(name, "localhost") == 0) {
    addresses[0] = in6addr_loopback;
    count = 1;
  } else if (std::strcmp(name, "two.test") == 0) {
    addresses[0] = in6_addr{};
    addresses[1] = in6_addr{};
    for (in6_addr& address : addresses) {
      address.s6_addr[0] = 0x20;
      address.s6_addr[1] = 0x01;
      address.s6_addr[2] = 0x0d;
      address.s6_addr[3] = 0xb8;
    }
    addresses[0].s6_addr[15] = 1;
    addresses[1].s6_addr[15] = 2;
    count = 2;
  } else if (std::strcmp(name, "empty.test") == 0) {
    count = 0;
  } else {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  for (int i = 0; i < count; ++i) address_list[i] = reinterpret_cast<char*>(&addresses[i]);
  address_list[count] = nullptr;
  entry.h_name = const_cast<char*>(name);
  entry.h_aliases = no_aliases;
  entry.h_addrtype = AF_INET6;
  entry.h_length = 16;
  entry.h_addr_list = address_list;
  return &entry;
}
