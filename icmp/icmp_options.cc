// SPDX-License-Identifier: Apache-2.0
#include "icmp/icmp_options.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/diagnostic_writer.h"
#include "icmp/icmp_run.h"
#include "icmp/ipv6_address.h"
#include "icmp/probe_target.h"
#include "icmp/threshold.h"

namespace {

constexpr long MIN_DATA_SIZE = 40;
constexpr long MAX_DATA_SIZE = 65507;
// ICMPv6 echo data may fill an IPv6 payload of 65535 bytes with its header.
constexpr long MAX_DATA_SIZE6 = 65527;
constexpr uint32_t DEFAULT_TIMEOUT = 10;
constexpr int ICMP_HEADER_SIZE = 8;

// A C integer literal (decimal, 0x hex, leading-0 octal), a leading minus
// negating it; callers keep the low bits they need.
unsigned long read_unsigned(const char* text) { return std::strtoul(text, nullptr, 0); }

// The first IPv6 address of interface `name` that is not link-local (those
// need a scope no target literal carries). False when it has none.
bool interface_ipv6_address(const char* name, in6_addr* address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
    if (std::strncmp(entry->ifa_name, name, IFNAMSIZ - 1) != 0) continue;
    sockaddr_in6 candidate;
    std::memcpy(&candidate, entry->ifa_addr, sizeof candidate);
    if (IN6_IS_ADDR_LINKLOCAL(&candidate.sin6_addr)) continue;
    *address = candidate.sin6_addr;
    found = true;
  }
  freeifaddrs(list);
  return found;
}

bool bind_ipv6_source(const in6_addr& address) {
  sockaddr_in6 source{};
  source.sin6_family = AF_INET6;
  source.sin6_addr = address;
  return bind(run_socket(AF_INET6), reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0;
}

// An interface: its IPv4 address binds the IPv4 socket (as always), and its
// first IPv6 address the IPv6 one. Only an interface with neither is refused.
void bind_interface(const char* value) {
  ifreq request{};
  std::strncpy(request.ifr_name, value, IFNAMSIZ - 1);
  request.ifr_name[IFNAMSIZ - 1] = '\0';
  const bool has_ipv4 = ioctl(run_socket(AF_INET), SIOCGIFADDR, &request) == 0;
  in6_addr address6{};
  const bool has_ipv6 = interface_ipv6_address(request.ifr_name, &address6);
  if (!has_ipv4 && !has_ipv6)
    append_output(1, "Cannot determine IP address of interface %s", value);
  bool bound = !icmp_run.source_bound;
  if (has_ipv4) {
    sockaddr_in interface_address;
    std::memcpy(&interface_address, &request.ifr_addr, sizeof interface_address);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr = interface_address.sin_addr;
    bound = bound &&
            bind(run_socket(AF_INET), reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0;
  }
  // A run without an IPv6 socket has no IPv6 side to bind.
  if (has_ipv6 && run_socket(AF_INET6) >= 0) bound = bound && bind_ipv6_source(address6);
  if (!bound) append_output(1, "Cannot bind to IP address %s", value);
}

// The source address: a dotted IPv4 address, an IPv6 literal, or else the
// addresses of the interface of that name (its first 15 characters).
void bind_source(const char* value) {
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_port = 0;
  source.sin_addr.s_addr = inet_addr(value);
  in6_addr address6{};
  if (source.sin_addr.s_addr != INADDR_NONE) {
    if (icmp_run.source_bound ||
        bind(run_socket(AF_INET), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
      append_output(1, "Cannot bind to IP address %s", value);
  } else if (read_ipv6_literal(value, &address6)) {
    if (icmp_run.source_bound || !bind_ipv6_source(address6))
      append_output(1, "Cannot bind to IP address %s", value);
  } else {
    bind_interface(value);
  }
  icmp_run.source_bound = true;
}

// The scanner's own diagnostic texts, byte for byte. An option letter that
// is in the option string was only missing its value; ':' and ';' never
// name options.
void report_scanner_problem(const char* program, int letter) {
  const bool known = letter != ':' && letter != ';' && std::strchr(ICMP_OPTION_STRING, letter);
  if (known) {
    write_diagnostic("%s: option requires an argument -- '%c'\n", program, letter);
  } else {
    write_diagnostic("%s: invalid option -- '%c'\n", program, letter);
  }
}

}  // namespace

void apply_icmp_option(int letter, char* value) {
  switch (letter) {
    case 'H':
      note_host(value);
      break;
    case 'w':
      parse_threshold(value, &icmp_run.warn);
      break;
    case 'c':
      parse_threshold(value, &icmp_run.crit);
      break;
    case 'n':
    case 'p':
      icmp_run.packets = static_cast<uint16_t>(read_unsigned(value));
      break;
    case 't':
      icmp_run.timeout = static_cast<uint32_t>(read_unsigned(value));
      if (icmp_run.timeout == 0) icmp_run.timeout = DEFAULT_TIMEOUT;
      break;
    case 'i':
      icmp_run.packet_interval = parse_time_value(value);
      break;
    case 'I':
      icmp_run.target_interval = parse_time_value(value);
      break;
    case 'b': {
      // Sizes past the IPv4 maximum apply to IPv6 requests alone.
      const long data_size = std::strtol(value, nullptr, 0);
      if (data_size >= MIN_DATA_SIZE && data_size <= MAX_DATA_SIZE)
        icmp_run.packet_size = static_cast<uint16_t>(data_size + ICMP_HEADER_SIZE);
      if (data_size >= MIN_DATA_SIZE && data_size <= MAX_DATA_SIZE6)
        icmp_run.packet_size6 = static_cast<uint16_t>(data_size + ICMP_HEADER_SIZE);
      break;
    }
    case '4':
      icmp_run.name_family = AF_INET;
      break;
    case '6':
      icmp_run.name_family = AF_INET6;
      break;
    case 'l':
      icmp_run.ttl = static_cast<uint8_t>(read_unsigned(value));
      break;
    case 'm':
      icmp_run.min_hosts_alive = static_cast<int32_t>(static_cast<uint32_t>(read_unsigned(value)));
      break;
    case 's':
      bind_source(value);
      break;
    default:
      break;
  }
}

int read_icmp_options(int argc, char** argv) {
  if (argc <= 1) return argc;
  // glibc: 0 (not 1) also drops the permutation state of an earlier run.
  optind = 0;
  // getopt would write its diagnostics through stdio, which can block on a
  // full pipe or die of SIGPIPE; the same texts go through the safe writer.
  opterr = 0;
  int ends_reported = 0;
  while (ends_reported < argc - 1) {
    const int letter = getopt(argc, argv, ICMP_OPTION_STRING);
    if (letter == -1) {
      // Asking again after a "--" goes on with the words after it, so option
      // words there still count as options.
      ++ends_reported;
      continue;
    }
    if (letter == '?' || letter == ':') {
      report_scanner_problem(argv[0], optopt);
      continue;
    }
    apply_icmp_option(letter, optarg);
  }
  return optind;
}
