// SPDX-License-Identifier: Apache-2.0
// Runs the built-in check up to its target table with calloc failing, on a
// socket that never opened, and prints the run's output and signal state.
// Linked with --wrap=calloc, so only the library's calls come through here.

#include <signal.h>

#include <cstddef>
#include <cstdio>

#include "icmp/icmp_check.h"
#include "icmp/icmp_run.h"
#include "icmp/probe_schedule.h"
#include "runner/signal_dispatcher.h"

extern "C" void* __real_calloc(size_t count, size_t size);

namespace {

bool calloc_fails = false;

struct Command {
  int argc;
  char** argv;
};

void body(void* context) {
  const Command* command = static_cast<const Command*>(context);
  prepare_icmp_run(command->argc, command->argv);
  calloc_fails = true;
  run_probes(command->argc);
}

}  // namespace

extern "C" void* __wrap_calloc(size_t count, size_t size) {
  return calloc_fails ? nullptr : __real_calloc(count, size);
}

int main() {
  install_signal_dispatcher();
  char plugin[] = "/opt/probe/check_icmp";
  char packets_option[] = "-n";
  char packets[] = "1";
  char host[] = "127.0.0.1";
  char* argv[] = {plugin, packets_option, packets, host, nullptr};
  Command command{4, argv};
  static char output[16384];
  const int code = run_icmp(output, sizeof output, -1, body, &command);
  calloc_fails = false;

  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  bool blocked = false;
  for (const int signal_number : RUN_SIGNALS) blocked = blocked || sigismember(&mask, signal_number);
  std::printf("%s\ncode %d, run signals %s\n", output, code, blocked ? "blocked" : "open");
  return 0;
}
