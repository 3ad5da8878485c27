// SPDX-License-Identifier: Apache-2.0
#include "worker/private_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.h"
#include "protocol/result_file_format.h"

namespace {

bool owned_and_private(const std::string& path, std::string* error) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = path + " is not a directory";
    return false;
  }
  if (info.st_uid != geteuid()) {
    *error = path + " is not owned by user " + std::to_string(geteuid());
    return false;
  }
  if ((info.st_mode & 077) != 0) {
    *error = path + " may be used by group or others (mode " +
             std::to_string((info.st_mode >> 6) & 7) + std::to_string((info.st_mode >> 3) & 7) +
             std::to_string(info.st_mode & 7) + "); it must be 0700";
    return false;
  }
  return true;
}

// Bounds of the look below a result directory: an executor's directory is
// one level down, another worker's is rarely deeper than a few.
constexpr int kNestingDepth = 8;
constexpr int kNestingDirectories = 4096;

// True when another process holds an exclusive lock on the directory open as
// `fd`: a running worker's result directory.
bool held_by_another(int fd) {
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

int open_directory_at(int parent, const char* name) {
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The first directory an ancestor of `real_path` (an absolute path without
// links) that another worker holds, or "".
std::string held_ancestor(const std::string& real_path) {
  for (size_t slash = 0; slash != std::string::npos && slash < real_path.size();
       slash = real_path.find('/', slash + 1)) {
    const std::string ancestor = slash == 0 ? "/" : real_path.substr(0, slash);
    const UniqueFd directory(open(ancestor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // One we cannot read is no worker's of ours.
    if (directory.valid() && held_by_another(directory.get())) return ancestor;
  }
  return "";
}

// The first directory below the one open as `fd` (called `path`) that another
// worker holds, or "". Links are not followed.
std::string held_descendant(int fd, const std::string& path, int depth, int* budget) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* stream = copy < 0 ? nullptr : fdopendir(copy);
  if (stream == nullptr) {
    if (copy >= 0) close(copy);
    return "";
  }
  std::string found;
  while (const dirent* entry = readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    if (--*budget < 0) break;
    const UniqueFd sub(open_directory_at(dirfd(stream), entry->d_name));
    if (!sub.valid()) continue;
    const std::string sub_path = path + "/" + entry->d_name;
    if (held_by_another(sub.get())) {
      found = sub_path;
    } else if (depth < kNestingDepth) {
      found = held_descendant(sub.get(), sub_path, depth + 1, budget);
    }
    if (!found.empty()) break;
  }
  closedir(stream);
  return found;
}

// A worker removes what it finds in its result directory, and its executors'
// result files are read from there: two workers whose directories nest
// would take or remove each other's results.
bool refuse_nested(int fd, const std::string& path, std::string* error) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  const std::string real_path = resolved;
  std::free(resolved);
  if (const std::string above = held_ancestor(real_path); !above.empty()) {
    *error = path + " lies inside " + above + ", the result directory of another worker";
    return false;
  }
  int budget = kNestingDirectories;
  if (const std::string below = held_descendant(fd, real_path, 1, &budget); !below.empty()) {
    *error = path + " contains " + below + ", the result directory of another worker";
    return false;
  }
  return true;
}

constexpr std::string_view kExecutorPrefix = "e";
constexpr std::string_view kSetAsidePrefix = "p-";
constexpr char kSetAsideSeparator = '-';

std::string_view file_name_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view directory_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

}  // namespace

std::string executor_directory_name(unsigned serial) {
  return std::string(kExecutorPrefix) + std::to_string(serial);
}

bool is_executor_directory_name(std::string_view name) {
  if (!name.starts_with(kExecutorPrefix) || name.size() == kExecutorPrefix.size()) return false;
  name.remove_prefix(kExecutorPrefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string set_aside_name(std::string_view executor_directory, std::string_view result_name) {
  std::string name(kSetAsidePrefix);
  name.append(executor_directory);
  name += kSetAsideSeparator;
  name.append(result_name);
  return name;
}

bool is_set_aside_name(std::string_view name) {
  if (!name.starts_with(kSetAsidePrefix)) return false;
  name.remove_prefix(kSetAsidePrefix.size());
  const size_t separator = name.find(kSetAsideSeparator);
  return separator != std::string_view::npos &&
         is_executor_directory_name(name.substr(0, separator)) &&
         is_result_name(name.substr(separator + 1));
}

bool prepare_private_directory(const std::string& path, std::string* error) {
  if (path.empty()) {
    *error = "no result directory";
    return false;
  }
  if (mkdir(path.c_str(), 0700) == 0) {
    // The umask may have taken bits away; none can have been added.
    if (chmod(path.c_str(), 0700) != 0) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
  } else if (errno != EEXIST) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  return owned_and_private(path, error);
}

int lock_private_directory(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK ? path + " is in use by another worker"
                                  : path + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  // Checked with our own lock held: of two workers that start at once on
  // nested directories, at least one sees the other.
  if (!refuse_nested(fd, path, error)) {
    close(fd);
    return -1;
  }
  return fd;
}

int empty_directory(const std::string& path) {
  DIR* stream = opendir(path.c_str());
  if (stream == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    removed += unlinkat(dirfd(stream), entry->d_name, 0) == 0 ? 1 : 0;
  }
  closedir(stream);
  return removed;
}

bool prepare_executor_directory(const std::string& parent, const std::string& name,
                                std::string* path, std::string* error) {
  *path = parent + "/" + name;
  if (mkdir(path->c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + *path + ": " + std::strerror(errno);
    return false;
  }
  if (!owned_and_private(*path, error)) return false;
  empty_directory(*path);
  return true;
}

bool set_aside_result(const std::string& executor_dir, const std::string& result_path,
                      std::string* aside) {
  *aside = std::string(directory_of(executor_dir)) + "/" +
           set_aside_name(file_name_of(executor_dir), file_name_of(result_path));
  const bool moved = rename(result_path.c_str(), aside->c_str()) == 0;
  unlink((result_path + kResultMarkerSuffix).c_str());
  if (!moved) aside->clear();
  return moved;
}

int remove_leftover_results(const std::string& parent) {
  DIR* stream = opendir(parent.c_str());
  if (stream == nullptr) return 0;
  int results = 0;
  while (const dirent* entry = readdir(stream)) {
    const std::string sub = parent + "/" + entry->d_name;
    if (is_set_aside_name(entry->d_name)) {
      results += unlink(sub.c_str()) == 0 ? 1 : 0;
      continue;
    }
    if (!is_executor_directory_name(entry->d_name)) continue;
    struct stat info {};
    if (lstat(sub.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    const int removed = empty_directory(sub);
    results += (removed + 1) / 2;  // a result file and its marker
    rmdir(sub.c_str());
  }
  closedir(stream);
  return results;
}
