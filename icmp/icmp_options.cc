#include "icmp/icmp_options.h"

#include <arpa/inet.h>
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
#include "icmp/probe_target.h"
#include "icmp/threshold.h"

namespace {

constexpr long MIN_DATA_SIZE = 40;
constexpr long MAX_DATA_SIZE = 65507;
constexpr uint32_t DEFAULT_TIMEOUT = 10;
constexpr int ICMP_HEADER_SIZE = 8;

// Set once -s has bound the run's socket. Linux lets a raw socket be bound
// again, but a run has one source address: a second -s is refused as a failed
// bind, as on platforms that refuse the call.
bool source_bound = false;

// A C integer literal (decimal, 0x hex, leading-0 octal), a leading minus
// negating it; callers keep the low bits they need.
unsigned long read_unsigned(const char* text) { return std::strtoul(text, nullptr, 0); }

// The source address: a dotted address, or else the IPv4 address of the
// interface of that name (its first 15 characters).
void bind_source(const char* value) {
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_port = 0;
  source.sin_addr.s_addr = inet_addr(value);
  if (source.sin_addr.s_addr == INADDR_NONE) {
    ifreq request{};
    std::strncpy(request.ifr_name, value, IFNAMSIZ - 1);
    request.ifr_name[IFNAMSIZ - 1] = '\0';
    if (ioctl(icmp_run.sock, SIOCGIFADDR, &request) != 0)
      append_output(1, "Cannot determine IP address of interface %s", value);
    sockaddr_in interface_address;
    std::memcpy(&interface_address, &request.ifr_addr, sizeof interface_address);
    source.sin_addr = interface_address.sin_addr;
  }
  if (source_bound ||
      bind(icmp_run.sock, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
    append_output(1, "Cannot bind to IP address %s", value);
  source_bound = true;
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
      const long data_size = std::strtol(value, nullptr, 0);
      if (data_size >= MIN_DATA_SIZE && data_size <= MAX_DATA_SIZE)
        icmp_run.packet_size = static_cast<uint16_t>(data_size + ICMP_HEADER_SIZE);
      break;
    }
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
  source_bound = false;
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
