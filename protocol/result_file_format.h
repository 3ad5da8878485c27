// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/check_records.h"

// The result file: one per check, "<directory>/cXXXXXX" (mkostemp fills in
// the six X with letters and digits), complete once the empty marker
// "<result file>.ok" exists. Header lines "key=value", a '#' comment line,
// and the escaped output as the last line, each ending in a line feed.
inline constexpr char kResultNameTemplate[] = "cXXXXXX";
inline constexpr char kResultMarkerSuffix[] = ".ok";

inline constexpr char kHostNameKey[] = "host_name";
inline constexpr char kServiceDescriptionKey[] = "service_description";  // service checks only
inline constexpr char kCheckTypeKey[] = "check_type";
inline constexpr char kCheckOptionsKey[] = "check_options";
inline constexpr char kScheduledCheckKey[] = "scheduled_check";
inline constexpr char kRescheduleCheckKey[] = "reschedule_check";
inline constexpr char kLatencyKey[] = "latency";
inline constexpr char kStartTimeKey[] = "start_time";  // seconds, a dot, three digits
inline constexpr char kFinishTimeKey[] = "finish_time";
inline constexpr char kReturnCodeKey[] = "return_code";
inline constexpr char kOutputKey[] = "output";  // always the last line

// True for the name of a result file ("c" and six letters or digits), false
// for its marker and anything else.
bool is_result_name(std::string_view name);

// True for the name of a result file's marker.
bool is_marker_name(std::string_view name);

// Room for the longest result file: host and service lines, the header with
// the longest latency and numbers, and an output of 16383 bytes that are all
// escaped to two.
inline constexpr size_t RESULT_FILE_CAPACITY = 40960;

// The one writer: formats the whole result file for one check into `buffer`
// and returns its length: the host line, the service line (service checks
// only), the header block naming `executor_pid`, the time stamps and return
// code, then "output=" with the escaped output and one line feed. Allocates
// nothing and uses no stream: the executor calls it for every request.
size_t format_check_result(char* buffer, size_t capacity, pid_t executor_pid,
                           const CheckRequest& request, const CheckOutcome& outcome);

// One result file as the executor writes it.
struct ResultFileRecord {
  std::string host_name;
  std::string service_description;  // empty for a host check
  bool has_service = false;
  double start_time = 0;  // seconds, millisecond resolution
  double finish_time = 0;
  int return_code = 0;
  std::string output;        // unescaped: line feeds and backslashes as they were
  std::string latency_text;  // the request's latency line, copied verbatim
};

// The one reader's first step: checks the shape of a result file and hands
// every "key=value" line to `take` in order (comment lines and empty lines
// skipped), the output's value still escaped. Refuses a file that ends
// inside a line, a line without '=', lines after the output and a file
// without an output line; stops at the first `take` that returns false.
// False with *error set (by `take`, or here) otherwise.
using ResultFieldVisitor =
    std::function<bool(std::string_view key, std::string_view value, std::string* error)>;
bool visit_result_fields(std::string_view content, const ResultFieldVisitor& take,
                         std::string* error);

// Parses the content of a result file. Strict: the shape of
// visit_result_fields; host_name, start_time, finish_time and return_code
// before the output, times and code well formed (latency is kept as text),
// output escapes well formed. Other keys of the header block are skipped.
// False with *error set otherwise.
bool parse_result_file(std::string_view content, ResultFileRecord* record, std::string* error);

// Reads the file at `path` (at most 1 MiB) and parses it.
bool read_result_file(const std::string& path, ResultFileRecord* record, std::string* error);
