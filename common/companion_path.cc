// SPDX-License-Identifier: Apache-2.0
#include "common/companion_path.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string installed_executor_path(const std::string& own_dir, const std::string& own_install_dir,
                                    const std::string& libexec_dir) {
  const std::string dir = without_trailing_slashes(own_dir);
  std::string suffix = "/";
  suffix += without_trailing_slashes(own_install_dir);
  if (own_install_dir.empty() || own_install_dir[0] == '/' || libexec_dir.empty() ||
      libexec_dir[0] == '/' || dir.size() < suffix.size() ||
      dir.compare(dir.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "";
  }
  std::string path = dir.substr(0, dir.size() - suffix.size());
  path += '/';
  path += without_trailing_slashes(libexec_dir);
  path += "/fastprobe/fastprobe";
  return path;
}

std::string own_program_directory() {
  char* resolved = realpath("/proc/self/exe", nullptr);
  if (resolved == nullptr) return "";
  std::string path = resolved;
  std::free(resolved);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

std::string group_name(gid_t gid) {
  const group* entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

std::string user_name(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

}  // namespace

std::string executor_access_problem(const std::string& executor) {
  if (access(executor.c_str(), X_OK) == 0) return "";
  const int error = errno;
  std::string text = executor;
  text += ": ";
  text += std::strerror(error);
  struct stat status {};
  if (error == EACCES && stat(executor.c_str(), &status) == 0 && (status.st_mode & S_IXGRP) != 0 &&
      (status.st_mode & S_IXOTH) == 0) {
    const std::string group = group_name(status.st_gid);
    const std::string user = user_name(getuid());
    for (const std::string& part : {std::string(": only members of the group "), group,
                                    std::string(" may run it; ask an admin to add "), user,
                                    std::string(" to it (adduser "), user, std::string(" "), group,
                                    std::string("), then log in again")}) {
      text += part;
    }
  }
  return text;
}
