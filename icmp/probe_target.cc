// SPDX-License-Identifier: Apache-2.0
#include "icmp/probe_target.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "icmp/dotted_address.h"
#include "icmp/icmp_run.h"
#include "icmp/ipv6_address.h"
#include "icmp/name_lookup.h"

namespace {

[[noreturn]] void fail_allocation(const char* function, const char* name, const char* address) {
  append_output(1, "%s(%s, %s): malloc(%d) failed", function, name, address,
                static_cast<int>(sizeof(ProbeTarget)));
  end_run();  // not reached: a fatal append ends the run
}

// A new record with every field zero, its name copied and no reply yet, or
// null when memory cannot be had.
ProbeTarget* new_target(const char* name) {
  auto* target = static_cast<ProbeTarget*>(std::calloc(1, sizeof(ProbeTarget)));
  if (target == nullptr) return nullptr;
  // Every reader expects a name, so a target without its copy is not kept:
  // the run ends as for the record itself.
  target->name = strdup(name);
  if (target->name == nullptr) {
    std::free(target);
    return nullptr;
  }
  target->rtmin = DBL_MAX;  // no reply yet
  return target;
}

void append_target(ProbeTarget* target) {
  if (icmp_run.target_head == nullptr) {
    icmp_run.target_head = target;
  } else {
    icmp_run.target_tail->next = target;
  }
  icmp_run.target_tail = target;
  ++icmp_run.target_count;
}

uint64_t lookup_deadline() { return icmp_run.entry_time + uint64_t{icmp_run.timeout} * 1000000u; }

// A name that could not be looked up ends the run. When the system would not
// even start the lookup (no descriptor left for its pipe, no process), its
// reason is named: the name itself may be fine. The run's signal handlers
// are not in yet, so strerror is safe here.
void report_lookup_failure(LookupResult result, const char* text) {
  if (result == LookupResult::failed) append_output(1, "Failed to resolve %s", text);
  if (result == LookupResult::not_started)
    append_output(1, "Failed to resolve %s: %s", text, std::strerror(errno));
}

}  // namespace

int add_target_ip(const char* name, in_addr_t address) {
  if (address == INADDR_ANY || address == INADDR_NONE) return -1;
  // Addresses decide, never names: the first name given for an address stays.
  for (const ProbeTarget* target = icmp_run.target_head; target != nullptr; target = target->next) {
    if (!is_ipv6_target(target) && target->address.sin_addr.s_addr == address) return -1;
  }
  ProbeTarget* target = new_target(name);
  if (target == nullptr) fail_allocation("add_target_ip", name, dotted_address(address).text);
  target->address.sin_family = AF_INET;
  target->address.sin_port = 0;
  target->address.sin_addr.s_addr = address;
  append_target(target);
  return 0;
}

int add_target_ip6(const char* name, const in6_addr& address) {
  if (refused_ipv6_target(address)) return -1;
  for (const ProbeTarget* target = icmp_run.target_head; target != nullptr; target = target->next) {
    if (is_ipv6_target(target) && IN6_ARE_ADDR_EQUAL(&target->address6.sin6_addr, &address)) {
      return -1;
    }
  }
  ProbeTarget* target = new_target(name);
  if (target == nullptr) fail_allocation("add_target_ip6", name, ipv6_text(address).text);
  target->address6.sin6_family = AF_INET6;
  target->address6.sin6_port = 0;
  target->address6.sin6_addr = address;
  append_target(target);
  return 0;
}

void add_target(const char* text) {
  const in_addr_t address = inet_addr(text);
  if (address != INADDR_NONE) {
    if (icmp_run.name_family == AF_INET6)
      append_output(1, "%s is an IPv4 address, but -6 asks for IPv6", text);
    add_target_ip(text, address);
    return;
  }
  in6_addr address6{};
  if (read_ipv6_literal(text, &address6)) {
    if (icmp_run.name_family == AF_INET)
      append_output(1, "%s is an IPv6 address, but -4 asks for IPv4", text);
    add_target_ip6(text, address6);
    return;
  }
  if (icmp_run.name_family == AF_INET6) {
    const LookupResult result = resolve6_before(text, lookup_deadline(), &address6);
    report_lookup_failure(result, text);
    if (result == LookupResult::resolved) add_target_ip6(text, address6);
    return;
  }
  in_addr_t first = 0;
  const LookupResult result = resolve_before(text, lookup_deadline(), &first);
  report_lookup_failure(result, text);
  // A name without an address adds nothing.
  if (result == LookupResult::resolved) add_target_ip(text, first);
}

void note_host(const char* text) {
  if (icmp_run.host_texts == nullptr) {
    add_target(text);
    return;
  }
  icmp_run.host_texts[icmp_run.host_text_count++] = text;
}

void add_noted_hosts() {
  for (int i = 0; i < icmp_run.host_text_count; ++i) add_target(icmp_run.host_texts[i]);
  icmp_run.host_text_count = 0;
}

void release_targets() {
  ProbeTarget* target = icmp_run.target_head;
  while (target != nullptr) {
    ProbeTarget* next = target->next;
    std::free(target->name);
    std::free(target);
    target = next;
  }
  icmp_run.target_head = nullptr;
  icmp_run.target_tail = nullptr;
  icmp_run.target_count = 0;
}
