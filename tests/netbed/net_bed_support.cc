// SPDX-License-Identifier: Apache-2.0
#include "netbed/net_bed_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

constexpr int kSetupTimeoutMs = 10000;

unsigned long long netns_inode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Fixed link-layer addresses for the bed's links, so that IPv6 next hops
// can be written down instead of found by neighbour discovery: on a crowded
// machine a fresh link may miss the first solicitation, and every packet
// then waits a second for the retry.
constexpr const char* kMacR0 = "02:00:5e:10:00:01";
constexpr const char* kMacC0 = "02:00:5e:10:00:02";
constexpr const char* kMacR1 = "02:00:5e:10:00:03";
constexpr const char* kMacT0 = "02:00:5e:10:00:04";
constexpr const char* kMacR2 = "02:00:5e:10:00:05";
constexpr const char* kMacP0 = "02:00:5e:10:00:06";
constexpr const char* kMacR3 = "02:00:5e:10:00:07";
constexpr const char* kMacT1 = "02:00:5e:10:00:08";

std::string permanent_neighbours(const char* device, const char* mac,
                                 const std::vector<const char*>& addresses) {
  std::string commands;
  for (const char* address : addresses) {
    commands += std::string("neigh add ") + address + " lladdr " + mac + " dev " + device +
                " nud permanent\n";
  }
  return commands;
}

}  // namespace

std::string find_system_program(const char* name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::vector<std::string> standard_responder_rules() {
  using namespace bed_address;
  std::vector<std::string> rules = {
      std::string(kPrompt) + "=r",          std::string(kLate) + "=r@100",
      std::string(kVeryLate) + "=r@300",    std::string(kLossy) + "=r-r-r",
      std::string(kVeryLossy) + "=r----",   std::string(kSilent) + "=-",
      std::string(kQuench) + "=qr",         std::string(kParameter) + "=p",
      std::string(kDuplicate) + "=3",       std::string(kForeign) + "=f",
      std::string(kRedirect) + "=x",        std::string(kPortUnreachable) + "=u",
      std::string(kDuplicateLossy) + "=3-", std::string(kSlowest) + "=r@2000",
  };
  std::vector<std::string> rules6 = standard_responder6_rules();
  rules.insert(rules.end(), rules6.begin(), rules6.end());
  return rules;
}

std::vector<std::string> standard_responder6_rules() {
  using namespace bed_address6;
  return {
      std::string(kPrompt) + "=r",        std::string(kSlow) + "=r@300",
      std::string(kVerySlow) + "=r@600",  std::string(kLossy) + "=r-r-r",
      std::string(kVeryLossy) + "=r----", std::string(kSilent) + "=-",
      std::string(kParameter) + "=p",     std::string(kDuplicate) + "=3",
      std::string(kForeign) + "=f",       std::string(kStray) + "=o",
      std::string(kPortUnreachable) + "=u",
  };
}

const std::string& NetBed::unavailable_reason() {
  static const std::string reason = [] {
    if (geteuid() != 0) {
      return std::string("needs root (network namespaces, veth links, raw ICMP sockets)");
    }
    if (find_system_program("ip").empty()) return std::string("needs iproute2's ip");
    if (find_system_program("sh").empty()) return std::string("needs /bin/sh");
    SpawnOptions options;
    options.new_netns = true;
    options.pipe_stdin = true;
    ChildProcess probe;
    std::string error;
    if (!probe.start({}, options, error)) {
      return "cannot create a network namespace: " + error;
    }
    return std::string();
  }();
  return reason;
}

NetBed::~NetBed() { stop(); }

std::string NetBed::netns_path(BedHost host) const {
  return "/proc/" + std::to_string(holders_[static_cast<int>(host)].process.pid()) + "/ns/net";
}

bool NetBed::start_holder(Holder& holder) {
  SpawnOptions options;
  options.new_netns = true;
  options.pipe_stdin = true;
  if (!holder.process.start({}, options, error_)) return false;
  std::string path = "/proc/" + std::to_string(holder.process.pid()) + "/ns/net";
  holder.netns.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  holder.inode = netns_inode(path);
  if (holder.netns.get() < 0 || holder.inode == 0) {
    error_ = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // Never configure the machine's own network by mistake.
  if (holder.inode == netns_inode("/proc/self/ns/net")) {
    error_ = "holder is not in a namespace of its own";
    return false;
  }
  return true;
}

bool NetBed::start(const std::vector<std::string>& responder_rules) {
  for (Holder& holder : holders_) {
    if (!start_holder(holder)) return false;
  }
  std::vector<std::string> rules = responder_rules;
  rules.push_back(std::string(bed_address::kReady) + "=r");
  rules.push_back(std::string(bed_address6::kReady) + "=r");
  return configure() && start_responder(rules) && prove_ready();
}

bool NetBed::prove_ready() {
  // Under load a bed can be slow to carry its first packets; a test that
  // used it then would blame the product for the bed. Each host of each
  // family must answer (echoes every 100 ms until the first reply) within
  // the bound, or the bed fails as not ready.
  const char* const hosts[] = {
      bed_address::kLoopback,   bed_address::kRouter,      bed_address::kFast,
      bed_address::kFast2,      bed_address::kFast3,       bed_address::kReady,
      bed_address6::kLoopback,  bed_address6::kRouter,     bed_address6::kFast,
      bed_address6::kFast2,     bed_address6::kFast3,      bed_address6::kSmallMtu,
      bed_address6::kReady};
  const std::string probe = std::string(TEST_PROGRAMS_DIR) + "/icmp_probe";
  for (const char* host : hosts) {
    CommandResult result =
        run(BedHost::client, {probe, "-q", "-n", "100", "-i", "100", "-w", "0", host}, 20000);
    if (!result.finished || result.exit_code != 0) {
      error_ = std::string("bed not ready: no echo reply from ") + host + " within 10 s" +
               (result.output.empty() ? "" : ": " + result.output);
      return false;
    }
  }
  return true;
}

bool NetBed::ip_batch(BedHost host, const std::string& commands) {
  CommandResult result = run_command({find_system_program("ip"), "-batch", "-"}, netns_fd(host),
                                     kSetupTimeoutMs, commands);
  if (!result.finished || result.exit_code != 0) {
    error_ = "ip -batch failed: " + result.output + "\nfor:\n" + commands;
    return false;
  }
  return true;
}

bool NetBed::write_sysctl(BedHost host, const char* path, const char* value) {
  std::string script = std::string("echo ") + value + " > /proc/sys/" + path;
  CommandResult result =
      run_command({find_system_program("sh"), "-c", script}, netns_fd(host), kSetupTimeoutMs);
  if (!result.finished || result.exit_code != 0) {
    error_ = "cannot set " + std::string(path) + ": " + result.output;
    return false;
  }
  return true;
}

bool NetBed::write_sysctls(BedHost host, const std::vector<std::string>& settings) {
  std::string script;
  for (const std::string& setting : settings) {
    size_t equals = setting.find('=');
    script += "echo '" + setting.substr(equals + 1) + "' > /proc/sys/" +
              setting.substr(0, equals) + " && ";
  }
  script += "true";
  CommandResult result =
      run_command({find_system_program("sh"), "-c", script}, netns_fd(host), kSetupTimeoutMs);
  if (!result.finished || result.exit_code != 0) {
    error_ = "cannot set sysctls: " + script + ": " + result.output;
    return false;
  }
  return true;
}

bool NetBed::prepare_ipv6() {
  // No duplicate address detection: every address, link-local ones
  // included, is usable the moment it exists.
  const std::vector<std::string> no_dad = {"net/ipv6/conf/all/accept_dad=0",
                                           "net/ipv6/conf/default/accept_dad=0"};
  for (BedHost host : {BedHost::client, BedHost::target, BedHost::responder}) {
    if (!write_sysctls(host, no_dad)) return false;
  }
  // The router forwards, and with an empty rate mask its ICMPv6 errors
  // have no limit at all (neither per peer nor machine-wide).
  std::vector<std::string> router = no_dad;
  router.insert(router.end(), {"net/ipv6/conf/all/forwarding=1", "net/ipv6/icmp/ratelimit=0",
                               "net/ipv6/icmp/ratemask="});
  return write_sysctls(BedHost::router, router) &&
         write_sysctls(BedHost::responder, {"net/ipv6/icmp/echo_ignore_all=1"});
}

bool NetBed::configure_ipv6() {
  auto pid_of = [this](BedHost host) {
    return std::to_string(holders_[static_cast<int>(host)].process.pid());
  };
  std::string router =
      std::string("link add r3 address ") + kMacR3 + " type veth peer name t1 address " + kMacT1 +
      " netns " + pid_of(BedHost::target) + "\n" +
      "link set r3 mtu 1280\n"
      "addr add 2001:db8:1::1/64 dev r0 nodad\n"
      "addr add 2001:db8:2::1/64 dev r1 nodad\n"
      "addr add 2001:db8:3::1/64 dev r2 nodad\n"
      "addr add 2001:db8:4::1/64 dev r3 nodad\n"
      "link set r3 up\n"
      "route add 2001:db8:3:1::/64 via 2001:db8:3::2\n"
      "route add unreachable 2001:db8:2::201/128\n"
      "route add prohibit 2001:db8:2::202/128\n"
      "route add blackhole 2001:db8:2::203/128\n" +
      permanent_neighbours("r0", kMacC0,
                           {"2001:db8:1::2", "2001:db8:1::3", "2001:db8:1::4", "2001:db8:1::5",
                            "2001:db8:1::6"}) +
      permanent_neighbours("r1", kMacT0, {"2001:db8:2::2", "2001:db8:2::3", "2001:db8:2::4"}) +
      permanent_neighbours("r2", kMacP0, {"2001:db8:3::2"}) +
      permanent_neighbours("r3", kMacT1, {"2001:db8:4::2"});
  std::string client =
      "addr add 2001:db8:1::2/64 dev c0 nodad\n"
      "addr add 2001:db8:1::3/64 dev c0 nodad\n"
      "addr add 2001:db8:1::4/64 dev c0 nodad\n"
      "addr add 2001:db8:1::5/64 dev c0 nodad\n"
      "addr add 2001:db8:1::6/64 dev c0 nodad\n"
      "route add 2001:db8:2::/64 via 2001:db8:1::1\n"
      "route add 2001:db8:3::/48 via 2001:db8:1::1\n"
      "route add 2001:db8:4::/64 via 2001:db8:1::1\n" +
      permanent_neighbours("c0", kMacR0, {"2001:db8:1::1"});
  std::string target =
      "addr add 2001:db8:2::2/64 dev t0 nodad\n"
      "addr add 2001:db8:2::3/64 dev t0 nodad\n"
      "addr add 2001:db8:2::4/64 dev t0 nodad\n"
      "link set t1 mtu 1280\n"
      "addr add 2001:db8:4::2/64 dev t1 nodad\n"
      "link set t1 up\n"
      "route add 2001:db8:1::/64 via 2001:db8:2::1\n" +
      permanent_neighbours("t0", kMacR1, {"2001:db8:2::1"}) +
      permanent_neighbours("t1", kMacR3, {"2001:db8:4::1"});
  std::string responder =
      "addr add 2001:db8:3::2/64 dev p0 nodad\n"
      "route add 2001:db8:1::/64 via 2001:db8:3::1\n"
      "route add local 2001:db8:3:1::/64 dev lo\n" +
      permanent_neighbours("p0", kMacR2, {"2001:db8:3::1"});
  return ip_batch(BedHost::router, router) && ip_batch(BedHost::client, client) &&
         ip_batch(BedHost::target, target) && ip_batch(BedHost::responder, responder);
}

bool NetBed::configure() {
  auto pid_of = [this](BedHost host) {
    return std::to_string(holders_[static_cast<int>(host)].process.pid());
  };
  // The client reaches the bed's two other networks only; anything else has
  // no route and never leaves it.
  std::string router =
      std::string("link add r0 address ") + kMacR0 + " type veth peer name c0 address " + kMacC0 +
      " netns " + pid_of(BedHost::client) + "\n" +
      "link add r1 address " + kMacR1 + " type veth peer name t0 address " + kMacT0 +
      " netns " + pid_of(BedHost::target) + "\n" +
      "link add r2 address " + kMacR2 + " type veth peer name p0 address " + kMacP0 +
      " netns " + pid_of(BedHost::responder) + "\n" +
      "addr add 198.51.100.1/24 dev r0\n"
      "addr add 203.0.113.1/25 dev r1\n"
      "addr add 198.18.0.1/25 dev r2\n"
      "link set lo up\n"
      "link set r0 up\n"
      "link set r1 up\n"
      "link set r2 up\n"
      "route add 198.18.0.128/25 via 198.18.0.2\n"
      "route add unreachable 203.0.113.201/32\n"
      "route add prohibit 203.0.113.202/32\n"
      "route add blackhole 203.0.113.203/32\n";
  std::string client =
      "link set lo up\n"
      "addr add 198.51.100.2/24 dev c0\n"
      "addr add 198.51.100.3/24 dev c0\n"
      "addr add 198.51.100.4/24 dev c0\n"
      "addr add 198.51.100.5/24 dev c0\n"
      "addr add 198.51.100.6/24 dev c0\n"
      "link set c0 up\n"
      "route add 203.0.113.0/24 via 198.51.100.1\n"
      "route add 198.18.0.0/24 via 198.51.100.1\n";
  std::string target =
      "link set lo up\n"
      "addr add 203.0.113.2/25 dev t0\n"
      "addr add 203.0.113.3/25 dev t0\n"
      "addr add 203.0.113.4/25 dev t0\n"
      "link set t0 up\n"
      "route add 198.51.100.0/24 via 203.0.113.1\n";
  // The responder namespace takes the whole upper half of 198.18.0.0/24 as
  // local addresses, so its raw socket sees requests for every one of them.
  std::string responder =
      "link set lo up\n"
      "addr add 198.18.0.2/25 dev p0\n"
      "link set p0 up\n"
      "route add 198.51.100.0/24 via 198.18.0.1\n"
      "route add local 198.18.0.128/25 dev lo\n";
  // With an empty ICMP rate mask the router sends time exceeded without a
  // limit, and the errors of unreachable and prohibit routes keep only their
  // own budget per client address (a burst of 5, then 1 per second; fixed
  // machine-wide). The per-peer limit shares that budget, and even with a
  // rate limit of 0 it would drain it at every error it lets through.
  return prepare_ipv6() && ip_batch(BedHost::router, router) &&
         ip_batch(BedHost::client, client) && ip_batch(BedHost::target, target) &&
         ip_batch(BedHost::responder, responder) && configure_ipv6() &&
         write_sysctl(BedHost::router, "net/ipv4/ip_forward", "1") &&
         write_sysctl(BedHost::router, "net/ipv4/icmp_ratemask", "0") &&
         write_sysctl(BedHost::responder, "net/ipv4/icmp_echo_ignore_all", "1");
}

bool NetBed::start_responder(const std::vector<std::string>& rules) {
  std::vector<std::string> argv = {std::string(TEST_PROGRAMS_DIR) + "/icmp_responder"};
  argv.insert(argv.end(), rules.begin(), rules.end());
  SpawnOptions options;
  options.netns_fd = netns_fd(BedHost::responder);
  options.pipe_stdin = true;  // its lifeline
  options.pipe_stdout = true;
  options.stderr_to_stdout = true;
  if (!responder_.start(argv, options, error_)) return false;
  std::string line;
  if (!responder_.read_line(kSetupTimeoutMs, line) || line != "ready\n") {
    error_ = "icmp_responder did not get ready: " + line;
    return false;
  }
  return true;
}

CommandResult NetBed::run(BedHost host, const std::vector<std::string>& argv, int timeout_ms) {
  return run_command(argv, netns_fd(host), timeout_ms);
}

std::vector<std::string> NetBed::probe(const std::string& address,
                                       const std::vector<std::string>& options) {
  std::vector<std::string> argv = {std::string(TEST_PROGRAMS_DIR) + "/icmp_probe"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(address);
  return split_lines(run(BedHost::client, argv, 15000).output);
}

void NetBed::kill_namespace_members() {
  // Whatever still runs in one of the bed's namespaces was started by this
  // test (directly or by a program it started); nothing else can enter them.
  for (int round = 0; round < 20; ++round) {
    int found = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    while (dirent* entry = readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      unsigned long long inode = netns_inode("/proc/" + std::string(entry->d_name) + "/ns/net");
      for (const Holder& holder : holders_) {
        if (inode != 0 && inode == holder.inode && pid != holder.process.pid()) {
          kill(static_cast<pid_t>(pid), SIGKILL);
          ++found;
        }
      }
    }
    closedir(proc);
    if (found == 0) return;
    usleep(10000);
  }
}

void NetBed::stop() {
  responder_.close_stdin();
  responder_.kill_and_reap();
  kill_namespace_members();
  for (Holder& holder : holders_) {
    holder.process.close_stdin();
    holder.process.kill_and_reap();
    holder.netns.reset();
    holder.inode = 0;
  }
}
