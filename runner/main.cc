// fastprobe: the check executor a monitoring core starts once and feeds with
// requests on standard input.
#include <cstdio>

#include "runner/check_records.h"
#include "runner/executor_arguments.h"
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
  if (!parse_executor_arguments(argc, argv, &settings)) {
    print_usage(argc > 0 ? argv[0] : "fastprobe");
    return 1;
  }
  install_signal_handlers();
  std::setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);
  serve_requests(stdin, settings, request, outcome, run_plugin);
  return 0;
}
