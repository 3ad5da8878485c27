// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "protocol/request_format.h"
#include "runner/check_records.h"

// Decides whether a request that was read may run. It may not when one of its
// lines was too long for its field (`too_long`), since its command or names
// are not what the core sent, or when its command line holds no word. Then
// `outcome` gets return code 3 and an output saying why, and the result is
// true; otherwise `outcome` is untouched and the result is false.
bool refuse_request(const CheckRequest& request, RequestField too_long, CheckOutcome& outcome);
