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
    ProbeTarget* target = icmp_run.target_tail;
    target->sent = setup.sent;
    target->received = setup.received;
    target->rtt_sum = setup.rtt_sum;
    target->rtmax = setup.rtmax;
    target->rtmin = setup.rtmin;
    if (setup.given_up) {
      target->flags |= TARGET_GIVEN_UP;
      target->error_type = setup.error_type;
      target->error_code = setup.error_code;
      target->error_sender = inet_addr(setup.error_sender);
      ++icmp_run.targets_down;  // as the collector counts a target it gives up
    }
  }
  evaluate_and_report(0);
}

RunResult report(const ReportScene& scene) {
  return run_body(report_scene_body, const_cast<ReportScene*>(&scene));
}
