// SPDX-License-Identifier: Apache-2.0
// fastprobe: the check executor a monitoring core starts once and feeds with
// requests on standard input.
#include <cstdio>

#include "runner/check_records.h"
#include "runner/executor_arguments.h"
#include "runner/inherited_state.h"
#include "runner/plugin_runner.h"
#include "runner/request_loop.h"

namespace {

ExecutorSettings settings;
CheckRequest request;
CheckOutcome outcome;
// Standard input's buffer, given once, so no read allocates.
char input_buffer[4096];

}  // namespace

int main(int argc, char** argv) {
  const char* program_name = argc > 0 ? argv[0] : "fastprobe";
  switch (parse_executor_arguments(argc, argv, &settings)) {
    case ExecutorStart::serve:
      break;
    case ExecutorStart::show_help:
      print_usage(stdout, program_name);
      return 0;
    case ExecutorStart::show_version:
      std::printf("fastprobe %s\n", FASTPROBE_VERSION);
      return 0;
    case ExecutorStart::wrong_count:
      print_usage(stderr, program_name);
      return 1;
    case ExecutorStart::bad_timeout:
      print_usage(stderr, program_name);
      print_bad_timeouts(argv);
      return 1;
  }
  install_signal_handlers();
  reset_inherited_state();
  std::setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);
  serve_requests(stdin, settings, request, outcome, run_plugin);
  return 0;
}
