// SPDX-License-Identifier: Apache-2.0
#include "runner/request_refusal.h"

#include <cstdio>

#include "common/split_command_line.h"

namespace {

// The texts below spell the limits out: a changed limit must change them too.
static_assert(kMaxHostNameLength == 254 && kMaxServiceDescriptionLength == 510 &&
              kMaxLatencyLength == 14 && kMaxCommandLineLength == 1022);

const char* too_long_text(RequestField field) {
  switch (field) {
    case RequestField::host_name:
      return "(Host name too long: more than 254 bytes)\n";
    case RequestField::service_description:
      return "(Service description too long: more than 510 bytes)\n";
    case RequestField::latency:
      return "(Latency too long: more than 14 bytes)\n";
    case RequestField::command_line:
      return "(Command line too long: more than 1022 bytes)\n";
    case RequestField::none:
      break;
  }
  return nullptr;
}

bool has_no_word(const char* text) {
  while (is_white_space(*text)) ++text;
  return *text == '\0';
}

void refuse(CheckOutcome& outcome, const char* text) {
  std::snprintf(outcome.output, sizeof outcome.output, "%s", text);
  outcome.return_code = 3;
}

}  // namespace

bool refuse_request(const CheckRequest& request, RequestField too_long, CheckOutcome& outcome) {
  if (const char* text = too_long_text(too_long)) {
    refuse(outcome, text);
    return true;
  }
  if (has_no_word(request.command_line)) {
    refuse(outcome, "(No command given)\n");
    return true;
  }
  return false;
}
