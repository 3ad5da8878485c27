// SPDX-License-Identifier: Apache-2.0
#include "icmp/name_lookup.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/monotonic_clock.h"

namespace {

// In the child: the executor's handlers and mask must not act there, and it
// must not outlive the executor.
// The largest answer: one status byte, then an IPv6 address.
constexpr size_t MAX_ANSWER = 1 + sizeof(in6_addr);

[[noreturn]] void lookup_child(const char* name, int family, size_t address_size, int write_end) {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) signal(signal_number, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The answer: one status byte, then the address. Nothing at all: failed.
  uint8_t answer[MAX_ANSWER] = {};
  const size_t answer_size = 1 + address_size;
  const hostent* host = family == AF_INET ? gethostbyname(name) : gethostbyname2(name, family);
  if (host == nullptr || host->h_addrtype != family) _exit(0);
  if (host->h_addr_list[0] != nullptr) {
    answer[0] = static_cast<uint8_t>(LookupResult::resolved);
    std::memcpy(answer + 1, host->h_addr_list[0], address_size);
  } else {
    answer[0] = static_cast<uint8_t>(LookupResult::no_address);
  }
  if (write(write_end, answer, answer_size) != static_cast<ssize_t>(answer_size)) _exit(1);
  _exit(0);
}

// Reads the child's answer (with an address of `address_size` bytes) until
// `deadline`.
LookupResult read_answer(int read_end, uint64_t deadline, void* address, size_t address_size) {
  uint8_t bytes[MAX_ANSWER];
  const size_t answer_size = 1 + address_size;
  size_t have = 0;
  while (have < answer_size) {
    const uint64_t now = monotonic_us();
    if (now >= deadline) return LookupResult::failed;
    const uint64_t left_ms = (deadline - now + 999) / 1000;
    pollfd watched{read_end, POLLIN, 0};
    const int ready = poll(&watched, 1, static_cast<int>(left_ms > 60000 ? 60000 : left_ms));
    if (ready < 0 && errno != EINTR) return LookupResult::failed;
    if (ready <= 0) continue;
    const ssize_t n = read(read_end, bytes + have, answer_size - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return LookupResult::failed;  // the child ended without an answer
    have += static_cast<size_t>(n);
  }
  if (bytes[0] != static_cast<uint8_t>(LookupResult::resolved)) return LookupResult::no_address;
  std::memcpy(address, bytes + 1, address_size);
  return LookupResult::resolved;
}

LookupResult resolve_family_before(const char* name, int family, uint64_t deadline, void* address,
                                   size_t address_size) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return LookupResult::not_started;
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    lookup_child(name, family, address_size, ends[1]);
  }
  if (child < 0) {
    const int fork_error = errno;
    close(ends[0]);
    close(ends[1]);
    errno = fork_error;
    return LookupResult::not_started;
  }
  close(ends[1]);
  const LookupResult result = read_answer(ends[0], deadline, address, address_size);
  // Done or too late: either way the child has no more to say.
  kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  close(ends[0]);
  return result;
}

}  // namespace

LookupResult resolve_before(const char* name, uint64_t deadline, in_addr_t* address) {
  return resolve_family_before(name, AF_INET, deadline, address, sizeof *address);
}

LookupResult resolve6_before(const char* name, uint64_t deadline, in6_addr* address) {
  return resolve_family_before(name, AF_INET6, deadline, address, sizeof *address);
}
