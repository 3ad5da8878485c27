// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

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

// Removes what earlier runs of the worker left under `parent` (executor
// subdirectories and their result files, results set aside for submission);
// returns the number of result files found. Their jobs were never completed at the job server, which
// hands them out again.
int remove_leftover_results(const std::string& parent);
