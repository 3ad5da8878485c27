// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

// The private directory's layout. Beside each other it holds
//   eN            the result directory of the executor the pool started N-th
//                 (N counts from 1);
//   p-eN-cXXXXXX  the result file cXXXXXX of executor eN, set aside until the
//                 job server has accepted its result;
// and nothing else of the worker's. These functions alone make and recognise
// the names.
std::string executor_directory_name(unsigned serial);
bool is_executor_directory_name(std::string_view name);
std::string set_aside_name(std::string_view executor_directory, std::string_view result_name);
bool is_set_aside_name(std::string_view name);

// Makes `path` the worker's private result directory: creates it with mode
// 0700 when it does not exist; accepts an existing one only when it is a real
// directory (not a link) owned by the effective user with no group or other
// permission bits, since anybody who can write there could forge results.
// False with `error` set otherwise.
bool prepare_private_directory(const std::string& path, std::string* error);

// Locks the private directory for this process (an exclusive flock on the
// directory itself, released when the process ends), so that a second worker
// started on it by mistake refuses to start instead of removing this one's
// results. Refuses, as well, a directory that lies inside another worker's
// locked directory or contains one. Returns the descriptor that holds the
// lock, or -1 with `error` set.
int lock_private_directory(const std::string& path, std::string* error);

// Creates (or empties) the subdirectory `name` of `parent`, mode 0700, and
// returns its path in `path`. One per executor, so that every result file in
// it belongs to the one check its executor just ran.
bool prepare_executor_directory(const std::string& parent, const std::string& name,
                                std::string* path, std::string* error);

// Removes the files directly in `path`; returns how many it removed.
int empty_directory(const std::string& path);

// Moves the result file `result_path` out of the executor directory
// `executor_dir` to its set-aside name beside that directory (the path in
// `aside`), and removes its marker. False, with `aside` empty, when the move
// fails.
bool set_aside_result(const std::string& executor_dir, const std::string& result_path,
                      std::string* aside);

// Removes what earlier runs of the worker left under `parent` (executor
// subdirectories and their result files, results set aside for submission);
// returns the number of result files found. Their jobs were never completed
// at the job server, which hands them out again. Entries of other names are
// left alone.
int remove_leftover_results(const std::string& parent);
