// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "netbed/bed_process_support.h"

// A private network for one test, built from four network namespaces:
//
//   client 198.51.100.2/24 (+ .3 to .6), 127.0.0.1 on its own loopback
//     | c0 -- r0 (198.51.100.1)
//   router: forwards; unreachable, prohibit and blackhole routes
//     | r1 (203.0.113.1/25) -- t0      target: kernel echo, 203.0.113.2 to .4
//     | r2 (198.18.0.1/25)  -- p0      responder: 198.18.0.2/25, kernel echo
//                                      off, 198.18.0.128/25 local, answered
//                                      by tests/programs/icmp_responder
//
// The same links carry IPv6, from 2001:db8::/32 only (bed_address6):
//
//   client 2001:db8:1::2/64 (+ ::3 to ::6), ::1 on its own loopback
//     | c0 -- r0 (2001:db8:1::1)
//   router: forwards; unreachable, prohibit and blackhole routes
//     | r1 (2001:db8:2::1/64) -- t0   target: kernel echo, 2001:db8:2::2 to ::4
//     | r2 (2001:db8:3::1/64) -- p0   responder: 2001:db8:3::2/64, kernel echo
//                                     off, 2001:db8:3:1::/64 local, answered
//                                     by tests/programs/icmp_responder
//     | r3 (2001:db8:4::1/64) -- t1   target again, 2001:db8:4::2, over a link
//                                     of the IPv6 minimum MTU (1280 bytes)
//
// Each namespace is held by a child process that only waits; the test process
// keeps a descriptor of each. The veth pairs are created inside the bed's own
// namespaces, never in the machine's, so their names cannot clash between
// beds and nothing of a bed is ever visible outside it. When the bed goes out
// of scope, or the test process dies however it dies, the holders and every
// process started in the bed receive SIGKILL, the namespaces lose their last
// user and the kernel removes them together with their links.
enum class BedHost { client, router, target, responder };

namespace bed_address {
inline constexpr const char* kClient = "198.51.100.2";
inline constexpr const char* kRouter = "198.51.100.1";  // sender of the router's errors
inline constexpr const char* kLoopback = "127.0.0.1";
// Kernel echo hosts: they answer at once.
inline constexpr const char* kFast = "203.0.113.2";
inline constexpr const char* kFast2 = "203.0.113.3";
inline constexpr const char* kFast3 = "203.0.113.4";
// Routes in the router.
inline constexpr const char* kUnreachable = "203.0.113.201";  // host unreachable
inline constexpr const char* kProhibited = "203.0.113.202";   // administratively prohibited
inline constexpr const char* kBlackhole = "203.0.113.203";    // dropped without a word
// Responder hosts, with their standard rules (see kResponderRules).
inline constexpr const char* kPrompt = "198.18.0.130";           // answers at once
inline constexpr const char* kLate = "198.18.0.131";             // after 100 ms
inline constexpr const char* kVeryLate = "198.18.0.132";         // after 300 ms
inline constexpr const char* kLossy = "198.18.0.133";            // 2 of every 5 lost
inline constexpr const char* kVeryLossy = "198.18.0.134";        // 4 of every 5 lost
inline constexpr const char* kSilent = "198.18.0.135";           // never answers
inline constexpr const char* kQuench = "198.18.0.136";           // quench, reply, quench, ...
inline constexpr const char* kParameter = "198.18.0.137";        // parameter problem
inline constexpr const char* kDuplicate = "198.18.0.138";        // three replies per request
inline constexpr const char* kForeign = "198.18.0.139";          // only foreign identifiers
inline constexpr const char* kRedirect = "198.18.0.140";         // redirect, then the reply
inline constexpr const char* kPortUnreachable = "198.18.0.141";  // from the host itself
inline constexpr const char* kDuplicateLossy = "198.18.0.142";   // three replies, then none
inline constexpr const char* kSlowest = "198.18.0.143";          // after 2000 ms
// Answered at once by the responder whatever its rules: the bed's own check.
inline constexpr const char* kReady = "198.18.0.253";
}  // namespace bed_address

namespace bed_address6 {
inline constexpr const char* kClient = "2001:db8:1::2";
inline constexpr const char* kClient2 = "2001:db8:1::3";
inline constexpr const char* kRouter = "2001:db8:1::1";  // sender of the router's errors
inline constexpr const char* kLoopback = "::1";
// Kernel echo hosts: they answer at once.
inline constexpr const char* kFast = "2001:db8:2::2";
inline constexpr const char* kFast2 = "2001:db8:2::3";
inline constexpr const char* kFast3 = "2001:db8:2::4";
// Behind the 1280-byte link: a request larger than that gets a packet too
// big from the router; smaller ones are answered at once.
inline constexpr const char* kSmallMtu = "2001:db8:4::2";
inline constexpr int kSmallMtuBytes = 1280;
// Routes in the router.
inline constexpr const char* kUnreachable = "2001:db8:2::201";  // no route (code 0)
inline constexpr const char* kProhibited = "2001:db8:2::202";   // administratively prohibited
inline constexpr const char* kBlackhole = "2001:db8:2::203";    // dropped without a word
// Responder hosts, with their standard rules (see standard_responder_rules).
inline constexpr const char* kPrompt = "2001:db8:3:1::130";           // answers at once
inline constexpr const char* kSlow = "2001:db8:3:1::131";             // after 300 ms
inline constexpr const char* kVerySlow = "2001:db8:3:1::132";         // after 600 ms
inline constexpr const char* kLossy = "2001:db8:3:1::133";            // 2 of every 5 lost
inline constexpr const char* kVeryLossy = "2001:db8:3:1::134";        // 4 of every 5 lost
inline constexpr const char* kSilent = "2001:db8:3:1::135";           // never answers
inline constexpr const char* kParameter = "2001:db8:3:1::137";        // parameter problem
inline constexpr const char* kDuplicate = "2001:db8:3:1::138";        // three replies per request
inline constexpr const char* kForeign = "2001:db8:3:1::139";          // only foreign identifiers
inline constexpr const char* kStray = "2001:db8:3:1::140";            // replies from kStraySource
inline constexpr const char* kPortUnreachable = "2001:db8:3:1::141";  // from the host itself
inline constexpr const char* kStraySource = "2001:db8:3:1::fe";       // sender of kStray's replies
// Answered at once by the responder whatever its rules: the bed's own check.
inline constexpr const char* kReady = "2001:db8:3:1::fd";
}  // namespace bed_address6

// The responder's rules for the hosts above (icmp_responder's syntax), the
// IPv6 ones included.
std::vector<std::string> standard_responder_rules();
// The rules of the IPv6 responder hosts alone.
std::vector<std::string> standard_responder6_rules();

class NetBed {
 public:
  NetBed() = default;
  NetBed(const NetBed&) = delete;
  NetBed& operator=(const NetBed&) = delete;
  ~NetBed();

  // Why no bed can be built here (not root, no `ip`, namespaces refused);
  // empty when it can. Tested once per process.
  static const std::string& unavailable_reason();

  // Builds the namespaces, links, addresses and routes, starts the responder
  // with `responder_rules` and proves the bed ready: every host answers an
  // echo from the client in each family. False with a reason in error()
  // ("bed not ready: ..." when a host stays silent).
  bool start(const std::vector<std::string>& responder_rules = standard_responder_rules());
  const std::string& error() const { return error_; }

  int netns_fd(BedHost host) const { return holders_[static_cast<int>(host)].netns.get(); }
  // "/proc/PID/ns/net" of the namespace's holder, for nsenter --net=.
  std::string netns_path(BedHost host) const;

  // Runs a program to its end inside `host`'s namespace.
  CommandResult run(BedHost host, const std::vector<std::string>& argv, int timeout_ms = 5000);
  // Runs icmp_probe in the client namespace and returns its output lines.
  std::vector<std::string> probe(const std::string& address,
                                 const std::vector<std::string>& options = {});

  // Kills every process still in one of the bed's namespaces (plugins that
  // outlived their executor, for example), then the holders. Idempotent.
  void stop();

 private:
  struct Holder {
    ChildProcess process;  // lives in the namespace; ends at end of its stdin
    ScopedFd netns;        // /proc/PID/ns/net of the holder
    unsigned long long inode = 0;
  };

  bool start_holder(Holder& holder);
  bool configure();
  bool ip_batch(BedHost host, const std::string& commands);
  bool write_sysctl(BedHost host, const char* path, const char* value);
  // "path=value" settings under /proc/sys, in one shell.
  bool write_sysctls(BedHost host, const std::vector<std::string>& settings);
  bool prepare_ipv6();
  bool configure_ipv6();
  bool start_responder(const std::vector<std::string>& rules);
  bool prove_ready();
  void kill_namespace_members();

  Holder holders_[4];
  ChildProcess responder_;
  std::string error_;
};

// Path of `name` in the usual system directories; empty when missing.
std::string find_system_program(const char* name);
