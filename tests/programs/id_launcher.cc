// SPDX-License-Identifier: Apache-2.0
// Starts a program under other ids, the way a core's user would start a
// set-user-id root executor. Needs root.
//   id_launcher real UID GID [nproc=N] -- PROGRAM ARGS...
//       real user and group UID/GID, effective and saved ids stay 0
//   id_launcher all UID GID [nproc=N] -- PROGRAM ARGS...
//       real, effective and saved ids all UID/GID
// nproc=N sets RLIMIT_NPROC first. Supplementary groups are dropped.
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: id_launcher real|all UID GID [nproc=N] -- PROGRAM ARGS...\n");
    return 125;
  }
  const std::string mode = argv[1];
  const uid_t uid = static_cast<uid_t>(std::atol(argv[2]));
  const gid_t gid = static_cast<gid_t>(std::atol(argv[3]));
  int next = 4;
  if (std::strncmp(argv[next], "nproc=", 6) == 0) {
    const rlim_t count = static_cast<rlim_t>(std::atol(argv[next] + 6));
    const rlimit limit{count, count};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) return std::perror("setrlimit"), 125;
    ++next;
  }
  if (std::strcmp(argv[next], "--") != 0) return 125;
  ++next;
  if (setgroups(0, nullptr) != 0) return std::perror("setgroups"), 125;
  const bool all = mode == "all";
  if (setresgid(gid, all ? gid : 0, all ? gid : 0) != 0) return std::perror("setresgid"), 125;
  if (setresuid(uid, all ? uid : 0, all ? uid : 0) != 0) return std::perror("setresuid"), 125;
  execv(argv[next], argv + next);
  std::perror("execv");
  return 125;
}
