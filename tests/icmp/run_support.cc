// SPDX-License-Identifier: Apache-2.0
#include "run_support.h"

#include <cstring>
#include <vector>

#include "icmp/report.h"
#include "runner/signal_dispatcher.h"

namespace {

// Every run needs the process's signal dispatcher, installed once as the
// executor does; tests that stand in for the executor's actions replace them.
[[maybe_unused]] const bool signal_dispatcher_installed = [] {
  install_signal_dispatcher();
  return true;
}();

}  // namespace

RunResult run_body(RunBody body, void* context, int sock, uint32_t capacity) {
  std::vector<char> buffer(capacity + kGuardBytes, 'X');
  const int code = run_icmp(buffer.data(), capacity, sock, body, context);
  const void* nul = std::memchr(buffer.data(), '\0', capacity);
  const size_t length = nul ? static_cast<const char*>(nul) - buffer.data() : capacity;
  return RunResult{code, std::string(buffer.data(), length),
                    std::string(buffer.data(), buffer.size())};
}

// Runs inside the run: only trivially destructible objects in this frame.
void report_scene_body(void* context) {
  const auto* scene = static_cast<const ReportScene*>(context);
  icmp_run.warn = scene->warn;
  icmp_run.crit = scene->crit;
  icmp_run.min_hosts_alive = scene->min_hosts_alive;
  for (size_t i = 0; i < scene->targets.size(); ++i) {
    const TargetSetup& setup = scene->targets[i];
    if (add_target_ip(setup.name, inet_addr(setup.address)) != 0) continue;
    tally_last_target(setup.sent, setup.received, setup.rtt_sum, setup.rtmax, setup.rtmin);
    if (setup.given_up) {
      give_up_last_target(setup.error_type, setup.error_code)->error_sender =
          inet_addr(setup.error_sender);
    }
  }
  evaluate_and_report(0);
}

void tally_last_target(uint32_t sent, uint32_t received, uint64_t rtt_sum, double rtmax,
                       double rtmin) {
  ProbeTarget* target = icmp_run.target_tail;
  target->sent = sent;
  target->received = received;
  target->rtt_sum = rtt_sum;
  target->rtmax = rtmax;
  target->rtmin = rtmin;
}

ProbeTarget* give_up_last_target(uint8_t error_type, uint8_t error_code) {
  ProbeTarget* target = icmp_run.target_tail;
  target->flags |= TARGET_GIVEN_UP;
  target->error_type = error_type;
  target->error_code = error_code;
  ++icmp_run.targets_down;  // as the collector counts a target it gives up
  return target;
}

RunResult report(const ReportScene& scene) {
  return run_body(report_scene_body, const_cast<ReportScene*>(&scene));
}
