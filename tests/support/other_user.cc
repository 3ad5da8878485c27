// SPDX-License-Identifier: Apache-2.0
#include "support/other_user.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// True when the user may search every folder on the way to `program` and
// execute it; asked in a child that has become that user.
bool reachable(uid_t uid, gid_t gid, const std::string& program) {
  const pid_t child = fork();
  if (child < 0) return true;  // cannot tell: let the test say what fails
  if (child == 0) {
    const bool became = setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
    _exit(became && access(program.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string unreachable_by(uid_t uid, gid_t gid, const std::vector<std::string>& programs) {
  if (geteuid() != 0) return std::string();
  for (const std::string& program : programs) {
    if (!reachable(uid, gid, program)) {
      return "user " + std::to_string(uid) + " cannot reach " + program +
             " (a folder on its path is closed to other users): move the build where it can";
    }
  }
  return std::string();
}
