// SPDX-License-Identifier: Apache-2.0
#include "worker/private_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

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

int remove_leftover_results(const std::string& parent) {
  DIR* stream = opendir(parent.c_str());
  if (stream == nullptr) return 0;
  int results = 0;
  while (const dirent* entry = readdir(stream)) {
    const std::string sub = parent + "/" + entry->d_name;
    // Results set aside until their submission.
    if (entry->d_name[0] == 'p' && entry->d_name[1] == '-') {
      results += unlink(sub.c_str()) == 0 ? 1 : 0;
      continue;
    }
    if (entry->d_name[0] != 'e') continue;  // the executors' subdirectories
    struct stat info {};
    if (lstat(sub.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    const int removed = empty_directory(sub);
    results += (removed + 1) / 2;  // a result file and its marker
    rmdir(sub.c_str());
  }
  closedir(stream);
  return results;
}
