#include "icmp/ipv6_text.h"

#include <arpa/inet.h>

Ipv6Text ipv6_text(const in6_addr& address) {
  Ipv6Text result{};
  // The buffer holds the longest form, so inet_ntop cannot fail here.
  inet_ntop(AF_INET6, &address, result.text, sizeof result.text);
  return result;
}
