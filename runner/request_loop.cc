// SPDX-License-Identifier: Apache-2.0
#include "runner/request_loop.h"

#include <unistd.h>

#include "common/split_command_line.h"
#include "icmp/icmp_check.h"
#include "protocol/request_format.h"
#include "runner/check_time.h"
#include "runner/request_refusal.h"
#include "runner/result_file.h"

// Every word a request's command line can hold reaches the built-in check
// and, in plugin_spawn, the plugin.
static_assert(COMMAND_LINE_SIZE - 1 <= MAX_SPLIT_TEXT_LENGTH);

namespace {

// One unbuffered byte, so the core sees it at once. A failed write is not
// looked at: with SIGPIPE at its default, a closed output ends the process.
void write_prompt() {
  if (write(STDOUT_FILENO, "*", 1) != 1) {
  }
}

void run_builtin_check(CheckRequest& request, CheckOutcome& outcome) {
  char** words = split_command_line(request.command_line);
  int argc = 0;
  while (words[argc] != nullptr) ++argc;
  outcome.return_code = builtin_icmp_check(argc, words, outcome.output, OUTPUT_SIZE);
}

}  // namespace

void serve_requests(std::FILE* input, const ExecutorSettings& settings, CheckRequest& request,
                    CheckOutcome& outcome, PluginCheck plugin_check) {
  for (;;) {
    write_prompt();
    RequestField too_long = RequestField::none;
    if (!read_check_request(input, request, &too_long)) return;
    const bool host_check = is_host_check(request);
    outcome.start_time = read_check_time();
    if (refuse_request(request, too_long, outcome)) {
      // Not run: the result says why.
    } else if (takes_builtin_path(request.command_line)) {
      run_builtin_check(request, outcome);
    } else {
      plugin_check(request.command_line,
                   host_check ? settings.host_check_timeout : settings.service_check_timeout,
                   outcome);
    }
    outcome.finish_time = read_check_time();
    write_check_result(settings, request, outcome);
  }
}
