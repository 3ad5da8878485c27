// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

// One result file as the executor writes it.
struct ResultFileRecord {
  std::string host_name;
  std::string service_description;  // empty for a host check
  bool has_service = false;
  double start_time = 0;            // seconds, millisecond resolution
  double finish_time = 0;
  int return_code = 0;
  std::string output;               // unescaped: line feeds and backslashes as they were
  std::string latency_text;         // the request's latency line, copied verbatim
};

// Parses the content of a result file. Strict: host_name, start_time,
// finish_time, return_code and output must be there (latency is kept as text), output last and ending
// in a line feed (a file cut short is refused), output escapes must be
// well formed. Lines starting with '#' and other keys of the header block are
// skipped. False with *error set otherwise.
bool parse_result_file(std::string_view content, ResultFileRecord* record, std::string* error);

// Reads the file at `path` (at most 1 MiB) and parses it.
bool read_result_file(const std::string& path, ResultFileRecord* record, std::string* error);
