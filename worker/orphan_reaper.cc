// SPDX-License-Identifier: Apache-2.0
#include "worker/orphan_reaper.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/text_fields.h"
#include "worker/executor_registry.h"
#include "worker/local_executor.h"

namespace {

constexpr std::chrono::milliseconds kLookInterval{200};
// Bounds the walk of an orphan's descendants.
constexpr size_t kLongestTree = 4096;

std::string read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The direct children of process `pid`, over all its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* stream = opendir(tasks.c_str());
  if (stream == nullptr) return children;
  while (const dirent* entry = readdir(stream)) {
    if (entry->d_name[0] == '.') continue;
    // Process ids, each followed by a blank.
    const std::string list = read_text(tasks + "/" + entry->d_name + "/children");
    for (const std::string_view word : split_text(trim(list, " \n"), ' ')) {
      int child = 0;
      if (parse_whole_number(word, &child)) children.push_back(static_cast<pid_t>(child));
    }
  }
  closedir(stream);
  return children;
}

struct ProcessFacts {
  pid_t group = 0;
  double start = 0;  // seconds since boot
};

// From /proc/PID/stat: the fields behind the command name, whose
// parentheses may hold anything.
bool read_facts(pid_t pid, ProcessFacts* facts) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime
  char state = 0;
  long long parent = 0, group = 0, start_ticks = 0;
  if (std::sscanf(stat.c_str() + close + 1,
                  " %c %lld %lld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %lld",
                  &state, &parent, &group, &start_ticks) != 4) {
    return false;
  }
  facts->group = static_cast<pid_t>(group);
  facts->start = static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}

// The time-out of the executor the process came from; the longest of the
// worker's executors when its environment does not say.
int check_timeout_of(pid_t pid) {
  const std::string environment = read_text("/proc/" + std::to_string(pid) + "/environ");
  const std::string key = std::string(kCheckTimeoutVariable) + "=";
  for (const std::string_view variable : split_text(environment, '\0')) {
    int timeout = 0;
    if (variable.starts_with(key) && parse_whole_number(variable.substr(key.size()), &timeout) &&
        timeout > 0) {
      return timeout;
    }
  }
  const auto guard = lock_executor_registry();
  return longest_registered_timeout();
}

double seconds_since_boot() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// SIGKILL to the orphan, its process group (unless that is the worker's or
// an executor's) and every process below it.
void kill_orphan(pid_t pid, pid_t group) {
  std::vector<pid_t> tree{pid};
  for (size_t next = 0; next < tree.size() && tree.size() < kLongestTree; ++next) {
    for (const pid_t child : children_of(tree[next])) tree.push_back(child);
  }
  bool own_group = group <= 1 || group == getpgrp();
  if (!own_group) {
    const auto guard = lock_executor_registry();
    own_group = is_registered_executor(group);
  }
  if (!own_group) kill(-group, SIGKILL);
  for (const pid_t process : tree) kill(process, SIGKILL);
}

// Reaps the orphans that have ended and kills those whose time is up (all of
// them when `all`). Returns how many orphans are left.
size_t tend_orphans(std::chrono::seconds grace, bool all) {
  size_t left = 0;
  for (const pid_t child : children_of(getpid())) {
    {
      const auto guard = lock_executor_registry();
      if (is_registered_executor(child)) continue;
      int status = 0;
      if (waitpid(child, &status, WNOHANG) != 0) continue;  // reaped, or not ours
    }
    ++left;
    ProcessFacts facts;
    if (!read_facts(child, &facts)) continue;
    const double deadline =
        facts.start + static_cast<double>(check_timeout_of(child)) + static_cast<double>(grace.count());
    if (all || seconds_since_boot() >= deadline) kill_orphan(child, facts.group);
  }
  return left;
}

}  // namespace

OrphanReaper::OrphanReaper(std::chrono::seconds grace, std::string* error) : grace_(grace) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    *error = std::string("cannot become a child subreaper: ") + std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] { watch(); });
}

OrphanReaper::~OrphanReaper() { finish(std::chrono::milliseconds(0)); }

void OrphanReaper::watch() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    guard.unlock();
    tend_orphans(grace_, false);
    guard.lock();
    wake_.wait_for(guard, kLookInterval, [this] { return stopping_; });
  }
}

void OrphanReaper::finish(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (tend_orphans(grace_, true) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
