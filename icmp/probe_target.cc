#include "icmp/probe_target.h"

#include <arpa/inet.h>

#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "icmp/dotted_address.h"
#include "icmp/icmp_run.h"
#include "icmp/name_lookup.h"

namespace {

[[noreturn]] void fail_allocation(const char* name, in_addr_t address) {
  append_output(1, "add_target_ip(%s, %s): malloc(%d) failed", name, dotted_address(address).text,
                static_cast<int>(sizeof(ProbeTarget)));
  end_run();  // not reached: a fatal append ends the run
}

}  // namespace

int add_target_ip(const char* name, in_addr_t address) {
  if (address == INADDR_ANY || address == INADDR_NONE) return -1;
  // Addresses decide, never names: the first name given for an address stays.
  for (const ProbeTarget* target = icmp_run.target_head; target != nullptr; target = target->next) {
    if (target->address.sin_addr.s_addr == address) return -1;
  }

  // Every field starts at zero.
  auto* target = static_cast<ProbeTarget*>(std::calloc(1, sizeof(ProbeTarget)));
  if (target == nullptr) fail_allocation(name, address);
  // Every reader expects a name, so a target without its copy is not kept:
  // the run ends as for the record itself.
  target->name = strdup(name);
  if (target->name == nullptr) {
    std::free(target);
    fail_allocation(name, address);
  }
  target->address.sin_family = AF_INET;
  target->address.sin_port = 0;
  target->address.sin_addr.s_addr = address;
  target->rtmin = DBL_MAX;  // no reply yet

  if (icmp_run.target_head == nullptr) {
    icmp_run.target_head = target;
  } else {
    icmp_run.target_tail->next = target;
  }
  icmp_run.target_tail = target;
  ++icmp_run.target_count;
  return 0;
}

void add_target(const char* text) {
  const in_addr_t address = inet_addr(text);
  if (address != INADDR_NONE) {
    add_target_ip(text, address);
    return;
  }
  const uint64_t deadline = icmp_run.entry_time + uint64_t{icmp_run.timeout} * 1000000u;
  in_addr_t first = 0;
  const LookupResult result = resolve_before(text, deadline, &first);
  if (result == LookupResult::failed) append_output(1, "Failed to resolve %s", text);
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
