// SPDX-License-Identifier: Apache-2.0
#include "support/worker_bed.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/result_files.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string test_program(const std::string& name) { return std::string(TEST_PROGRAMS_DIR) + "/" + name; }


// Inodes of the sockets listening on TCP `port` of 127.0.0.1 (or of every
// address), from the kernel's table of this network namespace.
std::vector<std::string> listening_inodes(int port) {
  std::ifstream table("/proc/net/tcp");
  std::vector<std::string> inodes;
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;
    const std::string address = local.substr(0, colon);
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (address == "0100007F" || address == "00000000") inodes.push_back(inode);
  }
  return inodes;
}

// True once `pid` itself holds the socket listening on `port`: a server that
// another test started on the same port in between does not count.
bool listens_on(pid_t pid, int port) {
  const std::vector<std::string> inodes = listening_inodes(port);
  if (inodes.empty()) return false;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(fd_dir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(fds)) {
    char target[64] = {};
    const std::string link = fd_dir + "/" + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    for (const std::string& inode : inodes) {
      found = found || std::string(target) == "socket:[" + inode + "]";
    }
  }
  closedir(fds);
  return found;
}

std::string read_whole(const std::string& path) { return read_file(path); }

}  // namespace

int free_port() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

GearmanServer::GearmanServer(const std::string& dir, int threads) : dir_(dir), threads_(threads) {
  for (int attempt = 0; attempt < 5 && process_ == nullptr; ++attempt) start_on(free_port());
  if (process_ == nullptr) throw std::runtime_error("gearmand does not start");
}

GearmanServer::~GearmanServer() { stop(); }

bool GearmanServer::start_on(int port) {
  if (port == 0) return false;
  ExecutorOptions options;
  options.program = "/usr/sbin/gearmand";
  options.arguments = {"--port", std::to_string(port), "--listen", "127.0.0.1",
                       "--log-file", dir_ + "/gearmand.log", "--pid-file", dir_ + "/gearmand.pid",
                       "--threads", std::to_string(threads_)};
  auto process = std::make_unique<ExecutorProcess>(options);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!listens_on(process->pid(), port)) {
    if (process_ended(process->pid()) || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  port_ = port;
  process_ = std::move(process);
  return true;
}

void GearmanServer::stop() {
  if (process_ == nullptr) return;
  kill(process_->pid(), SIGKILL);
  process_->wait_exit(std::chrono::seconds(10));
  process_.reset();
}

bool GearmanServer::start_again() {
  stop();
  // The old listening socket may linger for a moment.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!start_on(port_)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

WorkerRun::WorkerRun(const std::string& dir, const std::string& name, const GearmanServer& server,
                     int executors, const std::vector<std::string>& extra)
    : result_dir_(dir + "/results-" + name), log_path_(dir + "/worker-" + name + ".log") {
  ExecutorOptions options;
  options.program = FASTPROBE_WORKER_BINARY;
  options.arguments = {"--server", server.address(), "--executor", FASTPROBE_BINARY,
                       "--result-dir", result_dir_, "--log-file", log_path_,
                       "--executors", std::to_string(executors), "--identity", "worker-" + name};
  options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
  process_ = std::make_unique<ExecutorProcess>(options);
  // Started: its first line is in the log (or it has ended).
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (log().find("started:") == std::string::npos && !process_ended(pid()) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

WorkerRun::~WorkerRun() {
  if (!process_ended(pid())) {
    const auto others = descendants_of(pid());
    left_behind_.insert(left_behind_.end(), others.begin(), others.end());
    stop(std::chrono::seconds(20));
  }
  for (const pid_t other : left_behind_) kill(other, SIGKILL);
  for (const pid_t other : left_behind_) wait_process_ended(other, std::chrono::seconds(5));
  process_.reset();
}

std::string WorkerRun::log() const { return read_whole(log_path_); }

bool WorkerRun::wait_log(const std::string& text, size_t count,
                         std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::string content = log();
    size_t found = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) {
      ++found;
    }
    if (found >= count) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> WorkerRun::stop(std::chrono::milliseconds limit) {
  kill(pid(), SIGTERM);
  return process_->wait_exit(limit);
}

void WorkerRun::crash() {
  const auto others = descendants_of(pid());
  left_behind_.insert(left_behind_.end(), others.begin(), others.end());
  kill(pid(), SIGKILL);
  process_->wait_exit(std::chrono::seconds(10));
}

std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> found;
  std::vector<pid_t> parents{pid};
  // Bounded: a process tree of a test is small.
  for (size_t next = 0; next < parents.size() && parents.size() < 10000; ++next) {
    const std::string tasks = "/proc/" + std::to_string(parents[next]) + "/task";
    DIR* stream = opendir(tasks.c_str());
    if (stream == nullptr) continue;
    while (const dirent* entry = readdir(stream)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream children(tasks + "/" + entry->d_name + "/children");
      pid_t child = 0;
      while (children >> child) {
        parents.push_back(child);
        found.push_back(child);
      }
    }
    closedir(stream);
  }
  return found;
}

bool submit_jobs(const GearmanServer& server, const std::string& jobs,
                 const std::vector<std::string>& extra) {
  ExecutorOptions options;
  options.program = test_program("gearman_submitter");
  options.arguments = {"submit", "--server", server.address()};
  options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
  ExecutorProcess submitter(options);
  submitter.send(jobs);
  submitter.close_input();
  const auto status = submitter.wait_exit(std::chrono::seconds(30));
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::vector<CollectedResult> collect_results(const GearmanServer& server, size_t count,
                                             std::chrono::milliseconds limit,
                                             const std::vector<std::string>& extra) {
  ExecutorOptions options;
  options.program = test_program("gearman_submitter");
  options.arguments = {"collect", "--server", server.address(), "--count", std::to_string(count),
                       "--time-limit", std::to_string(limit.count())};
  options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
  ExecutorProcess collector(options);
  collector.close_input();
  collector.wait_exit(limit + std::chrono::seconds(10));
  std::vector<CollectedResult> results;
  std::istringstream lines(collector.output());
  std::string line;
  while (std::getline(lines, line)) {
    CollectedResult result;
    result.line = line;
    size_t at = 0;
    while (at < line.size()) {
      const size_t equals = line.find('=', at);
      if (equals == std::string::npos) break;
      const std::string key = line.substr(at, equals - at);
      // The output comes last and may hold anything, tabs too.
      const size_t end = key == "output" ? std::string::npos : line.find('\t', equals);
      result.keys.push_back(key);
      result.values[key] = line.substr(equals + 1, end == std::string::npos ? end : end - equals - 1);
      at = end == std::string::npos ? line.size() : end + 1;
    }
    results.push_back(result);
  }
  return results;
}

std::string service_job(const std::string& host, const std::string& service,
                        const std::string& command, int timeout) {
  return "type=service\nresult_queue=check_results\nhost_name=" + host +
         "\nservice_description=" + service +
         "\nstart_time=1700000000.250000\nnext_check=1700000060.000000\n"
         "core_time=1700000001.000000\ntimeout=" + std::to_string(timeout) +
         "\ncommand_line=" + command + "\n\n";
}

QueueStatus queue_status(const GearmanServer& server, const std::string& queue) {
  QueueStatus status;
  UniqueFd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return status;
  }
  const std::string request = "status\n";
  if (write(socket_fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return status;
  }
  std::string answer;
  char buffer[4096];
  while (answer.find("\n.\n") == std::string::npos && answer.rfind(".\n", 0) != 0) {
    const ssize_t count = read(socket_fd.get(), buffer, sizeof buffer);
    if (count <= 0) return status;
    answer.append(buffer, static_cast<size_t>(count));
  }
  // One line per queue: its name, then jobs held, running, and workers.
  status = {0, 0};
  std::istringstream lines(answer);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(queue + "\t", 0) != 0) continue;
    std::istringstream fields(line.substr(queue.size() + 1));
    fields >> status.total >> status.running;
  }
  return status;
}

std::string host_job(const std::string& host, const std::string& command, int timeout) {
  return "type=host\nresult_queue=check_results\nhost_name=" + host +
         "\nstart_time=1700000000.250000\nnext_check=1700000060.000000\n"
         "core_time=1700000001.000000\ntimeout=" + std::to_string(timeout) +
         "\ncommand_line=" + command + "\n\n";
}

bool hold_process(pid_t pid, std::chrono::milliseconds limit) {
  if (kill(pid, SIGSTOP) != 0) return false;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    bool all_stopped = true;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/task", error)) {
      // The state follows the command name in parentheses, which may hold blanks.
      const std::string stat = read_file(entry.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') {
        all_stopped = false;
      }
    }
    if (error) return false;
    if (all_stopped) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
