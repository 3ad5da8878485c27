// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "runner/check_records.h"

// Creates the empty marker at `path` with mode 0600 (less the umask) and
// gives it to `uid`:`gid`. Never follows a link and never reuses a file that
// is already there. Returns false when the marker was not created.
bool create_marker(const char* path, uid_t uid, gid_t gid);

// Delivers one check with the file-system identity of the real user and
// group (see RealUserFileAccess): creates a new result file
// "<check_result_path>/cXXXXXX" with mode 0600, writes it in full
// (format_check_result), gives it
// to the real user and group, closes it and only then creates
// "<result file>.ok". A result that cannot be delivered leaves nothing behind
// (a partial file, or a complete one whose marker could not be created, is
// removed), so the core never takes up a missing or truncated result, and
// costs one line on standard error naming host, service, step and error.
void write_check_result(const ExecutorSettings& settings, const CheckRequest& request,
                        const CheckOutcome& outcome);
