// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// One result file the executor left in a result directory.
struct ResultFile {
  std::string path;
  std::string content;
  mode_t mode = 0;  // permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  bool has_marker = false;
  mode_t marker_mode = 0;
  uid_t marker_uid = 0;
  gid_t marker_gid = 0;
};

// Every result file (not its marker) in `dir`, sorted by name.
std::vector<ResultFile> read_result_files(const std::string& dir);

// The names of everything in `dir`, sorted.
std::vector<std::string> list_directory(const std::string& dir);

// Waits up to `limit` until `dir` holds `count` markers; true when it does.
bool wait_for_markers(const std::string& dir, size_t count, std::chrono::milliseconds limit);

// The value of the line "key=value" of `content` as written (an output still
// escaped), without its line feed; empty when there is none or when
// `content` is not shaped as a result file.
std::string result_field(const std::string& content, const std::string& key);

// The whole content of `path`.
std::string read_file(const std::string& path);
