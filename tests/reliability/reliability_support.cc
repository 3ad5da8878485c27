// SPDX-License-Identifier: Apache-2.0
#include "reliability/reliability_support.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "protocol/output_escaping.h"

std::string hostile(const std::string& mode_and_arguments) {
  return std::string(TEST_PROGRAMS_DIR) + "/hostile_plugin " + mode_and_arguments;
}

std::string flood_output() {
  std::string text;
  for (size_t i = 0; i < 16383; ++i) text += (i % 64 == 63) ? '\n' : 'x';
  return text;
}

PidFile::PidFile() : path_(dir_.file("pids")) {}

PidFile::~PidFile() {
  // The listed plugins lead process groups of their own (a daemon a session):
  // their whole groups go, children and a fork storm's processes too, also
  // when the test failed before the executor's time-out killed them.
  const pid_t own_group = getpgrp();
  for (pid_t pid : pids()) {
    if (pid <= 1 || pid == own_group) continue;
    kill(-pid, SIGKILL);
    if (!process_ended(pid)) kill(pid, SIGKILL);
  }
}

std::vector<pid_t> PidFile::pids() const {
  std::vector<pid_t> pids;
  std::ifstream in(path_);
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

bool PidFile::wait_for(size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pids().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

namespace {

bool take_prefix(std::string_view& rest, std::string_view prefix) {
  if (rest.substr(0, prefix.size()) != prefix) return false;
  rest.remove_prefix(prefix.size());
  return true;
}

// The text up to and including the next line feed; false when there is none.
bool take_line(std::string_view& rest, std::string_view& line) {
  const size_t end = rest.find('\n');
  if (end == std::string_view::npos) return false;
  line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return true;
}

bool is_number(std::string_view text, bool with_millis) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  size_t digits = 0;
  while (digits < text.size() && isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0) return false;
  if (!with_millis) return digits == text.size();
  return text.size() == digits + 4 && text[digits] == '.' &&
         text.find_first_not_of("0123456789", digits + 1) == std::string_view::npos;
}

}  // namespace

ParsedResult parse_result(const std::string& content) {
  ParsedResult result;
  std::string_view rest = content;
  std::string_view line;
  auto fail = [&](const char* why) {
    result.why = why;
    return result;
  };
  if (!take_prefix(rest, "host_name=") || !take_line(rest, line)) return fail("host line");
  result.host_name = line;
  if (take_prefix(rest, "service_description=")) {
    if (!take_line(rest, line)) return fail("service line");
    result.has_service = true;
    result.service_description = line;
  }
  if (!take_prefix(rest, "### Check result created by fastprobe(") || !take_line(rest, line) ||
      line.size() < 2 || line.back() != ')' || !is_number(line.substr(0, line.size() - 1), false)) {
    return fail("comment line");
  }
  result.executor_pid = std::atoi(std::string(line).c_str());
  if (!take_prefix(rest, "check_type=0\ncheck_options=0\nscheduled_check=1\nreschedule_check=1\n")) {
    return fail("fixed lines");
  }
  if (!take_prefix(rest, "latency=") || !take_line(rest, line)) return fail("latency line");
  for (const char* key : {"start_time=", "finish_time="}) {
    if (!take_prefix(rest, key) || !take_line(rest, line) || !is_number(line, true)) {
      return fail("time line");
    }
  }
  if (!take_prefix(rest, "return_code=") || !take_line(rest, line) || !is_number(line, false)) {
    return fail("return code line");
  }
  result.return_code = std::atoi(std::string(line).c_str());
  if (!take_prefix(rest, "output=") || !take_line(rest, line)) return fail("output line");
  if (!rest.empty()) return fail("bytes behind the output line");
  if (!unescape_output(line, &result.output)) return fail("lone backslash in the output");
  result.complete = true;
  return result;
}

::testing::AssertionResult markers_only_on_complete_files(const std::string& dir) {
  for (const auto& name : list_directory(dir)) {
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".ok") != 0) continue;
    const std::string result_path = dir + "/" + name.substr(0, name.size() - 3);
    if (access(result_path.c_str(), F_OK) != 0) {
      return ::testing::AssertionFailure() << "marker " << name << " without its result file";
    }
    const ParsedResult parsed = parse_result(read_file(result_path));
    if (!parsed.complete) {
      return ::testing::AssertionFailure()
             << "marker " << name << " beside an incomplete result file (" << parsed.why << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<ParsedResult> marked_results(const std::string& dir) {
  std::vector<ParsedResult> results;
  for (const auto& file : read_result_files(dir)) {
    if (!file.has_marker) continue;
    ParsedResult parsed = parse_result(file.content);
    if (parsed.complete) results.push_back(std::move(parsed));
  }
  return results;
}

namespace {

// The fields of /proc/PID/stat the tests look at.
struct ProcessStat {
  pid_t pid;
  char state;
  long parent;
  long group;
};

std::vector<ProcessStat> all_process_stats() {
  std::vector<ProcessStat> processes;
  DIR* all = opendir("/proc");
  if (all == nullptr) return processes;
  while (const dirent* entry = readdir(all)) {
    if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name may hold blanks and parentheses: the fields start
    // behind the last closing parenthesis.
    const size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(line.substr(close_paren + 2));
    ProcessStat process{static_cast<pid_t>(std::atoi(entry->d_name)), 0, 0, 0};
    fields >> process.state >> process.parent >> process.group;
    processes.push_back(process);
  }
  closedir(all);
  return processes;
}

}  // namespace

ProcessSnapshot snapshot_of(pid_t pid) {
  ProcessSnapshot snapshot;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (DIR* fds = opendir((proc + "/fd").c_str())) {
    snapshot.open_descriptors = 0;
    while (const dirent* entry = readdir(fds)) snapshot.open_descriptors += entry->d_name[0] != '.';
    closedir(fds);
  }
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) snapshot.resident_kib = std::atol(line.c_str() + 6);
  }
  // Children: every process whose parent is `pid`.
  for (const ProcessStat& process : all_process_stats()) {
    if (process.parent != pid) continue;
    ++snapshot.children;
    snapshot.zombie_children += process.state == 'Z';
  }
  return snapshot;
}

std::vector<pid_t> processes_in_group(pid_t pgid) {
  std::vector<pid_t> members;
  for (const ProcessStat& process : all_process_stats()) {
    if (process.group == pgid && process.state != 'Z' && process.state != 'X') {
      members.push_back(process.pid);
    }
  }
  return members;
}

ExecutorFixture::ExecutorFixture(int host_timeout, int service_timeout,
                                 std::vector<std::string> launcher) {
  ExecutorOptions options;
  options.launcher = std::move(launcher);
  options.arguments = {dir.path(), std::to_string(host_timeout), std::to_string(service_timeout)};
  executor = std::make_unique<ExecutorProcess>(options);
}

bool ExecutorFixture::serve(const std::string& host, const std::string& command,
                            size_t marker_count, std::chrono::milliseconds limit) {
  return executor->send(format_request({host, "service", "0.001", command})) &&
         wait_for_markers(dir.path(), marker_count, limit);
}

bool ExecutorFixture::serve_host(const std::string& host, const std::string& command,
                                 size_t marker_count, std::chrono::milliseconds limit) {
  return executor->send(format_request({host, "", "0.001", command})) &&
         wait_for_markers(dir.path(), marker_count, limit);
}

ParsedResult ExecutorFixture::result_for(const std::string& host) const {
  for (auto& result : marked_results(dir.path())) {
    if (result.host_name == host) return result;
  }
  ParsedResult missing;
  missing.why = "no complete result with a marker for " + host;
  return missing;
}

std::string describe_descriptors(pid_t pid) {
  std::string text;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& name : list_directory(fd_dir)) {
    char target[512];
    const ssize_t n = readlink((fd_dir + "/" + name).c_str(), target, sizeof target - 1);
    target[n < 0 ? 0 : n] = '\0';
    text += name + " -> " + target + "\n";
  }
  return text;
}

bool wait_group_empty(pid_t pgid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!processes_in_group(pgid).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::string> silent_network_launcher() {
  return {"/usr/bin/unshare", "--net", "/bin/sh", "-c",
          "ip link set lo up && ip link add v0 type veth peer name v1 && "
          "ip addr add 198.51.100.2/24 dev v0 && ip link set v0 up && ip link set v1 up && "
          "ip neigh add 198.51.100.1 lladdr 02:00:00:00:00:01 dev v0 nud permanent && "
          "exec \"$0\" \"$@\""};
}
