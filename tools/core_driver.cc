// core_driver: plays the monitoring core for fastprobe. Starts the executor,
// sends the checks of a check file one at a time as the core would, waits
// for each result file's marker, and prints every result decoded.
//
// Check file: records separated by blank lines; lines starting with # are
// comments. Each record has the keys
//   host: NAME
//   service: DESCRIPTION     (leave out for a host check)
//   command: COMMAND LINE    (the rest of the line, as the plugin gets it)
// "@DIR@" in a command stands for the directory that holds the check file.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runner/output_escaping.h"

namespace {

struct Check {
  std::string host;
  std::string service;  // empty: host check
  std::string command;
};

struct Options {
  std::string executor;
  std::string result_dir;
  int host_timeout = 10;
  int service_timeout = 10;
  std::string check_file;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "core_driver: " << message << "\n";
  std::exit(2);
}

void usage() {
  std::cerr << "Usage: core_driver [--executor PATH] [--results DIR] [--host-timeout S]\n"
               "                   [--service-timeout S] CHECK_FILE\n";
  std::exit(2);
}

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string absolute(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) fail("cannot find " + path);
  std::string result = resolved;
  std::free(resolved);
  return result;
}

std::vector<Check> read_checks(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  const std::string dir = directory_of(absolute(path));
  std::vector<Check> checks;
  Check current;
  bool open = false;
  auto finish = [&] {
    if (!open) return;
    if (current.host.empty() || current.command.empty()) {
      fail(path + ": a record needs host: and command:");
    }
    checks.push_back(current);
    current = Check{};
    open = false;
  };
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (trim(line).empty()) {
      finish();
      continue;
    }
    if (trim(line)[0] == '#') continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) fail(path + ":" + std::to_string(number) + ": expected key: value");
    const std::string key = trim(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    open = true;
    if (key == "host") {
      current.host = value;
    } else if (key == "service") {
      current.service = value;
    } else if (key == "command") {
      for (size_t at; (at = value.find("@DIR@")) != std::string::npos;) value.replace(at, 5, dir);
      current.command = value;
    } else {
      fail(path + ":" + std::to_string(number) + ": unknown key " + key);
    }
  }
  finish();
  return checks;
}

class Executor {
 public:
  explicit Executor(const Options& options) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe failed");
    const std::string host = std::to_string(options.host_timeout);
    const std::string service = std::to_string(options.service_timeout);
    pid_ = fork();
    if (pid_ < 0) fail("fork failed");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(options.executor.c_str(), options.executor.c_str(), options.result_dir.c_str(),
            host.c_str(), service.c_str(), static_cast<char*>(nullptr));
      std::perror("core_driver: cannot start the executor");
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }

  // Waits up to `seconds` for the next prompt.
  bool wait_prompt(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd readable{output_, POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char byte;
      const ssize_t count = read(output_, &byte, 1);
      if (count <= 0) return false;
      if (byte == '*') return true;
    }
  }

  bool send(const std::string& text) {
    return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  int finish() {
    close(input_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(output_);
    return status;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

std::set<std::string> markers_in(const std::string& dir) {
  std::set<std::string> markers;
  if (DIR* stream = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(stream)) {
      const std::string name = entry->d_name;
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ok") == 0) markers.insert(name);
    }
    closedir(stream);
  }
  return markers;
}

// Waits up to `seconds` for a marker and returns the name of its result file.
std::string wait_marker(const std::string& dir, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto markers = markers_in(dir);
    if (!markers.empty()) return markers.begin()->substr(0, markers.begin()->size() - 3);
    if (std::chrono::steady_clock::now() >= deadline) return "";
    usleep(2000);
  }
}

double seconds_of(const std::string& stamp) { return stamp.empty() ? 0 : std::stod(stamp); }

const char* state_text(int code) {
  switch (code) {
    case 0: return "OK";
    case 1: return "WARNING";
    case 2: return "CRITICAL";
    case 3: return "UNKNOWN";
    default: return "other";
  }
}

void print_result(const std::string& path) {
  std::ifstream in(path);
  std::string line, host, service, output, start, finish, code;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "host_name") host = value;
    else if (key == "service_description") service = value;
    else if (key == "start_time") start = value;
    else if (key == "finish_time") finish = value;
    else if (key == "return_code") code = value;
    else if (key == "output" && !unescape_output(value, &output)) output = value;
  }
  const int return_code = code.empty() ? -1 : std::stoi(code);
  std::printf("== %s%s%s\n", host.c_str(), service.empty() ? " (host check)" : " / ",
              service.c_str());
  std::printf("   return code: %d (%s)\n", return_code, state_text(return_code));
  std::printf("   duration:    %.3f s\n", seconds_of(finish) - seconds_of(start));
  std::printf("   output:\n");
  std::istringstream lines(output);
  while (std::getline(lines, line)) std::printf("     | %s\n", line.c_str());
  std::printf("\n");
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--executor") options.executor = value();
    else if (arg == "--results") options.result_dir = value();
    else if (arg == "--host-timeout") options.host_timeout = std::atoi(value().c_str());
    else if (arg == "--service-timeout") options.service_timeout = std::atoi(value().c_str());
    else if (!arg.empty() && arg[0] == '-') usage();
    else if (options.check_file.empty()) options.check_file = arg;
    else usage();
  }
  if (options.check_file.empty()) usage();
  if (options.executor.empty()) {
    // Built beside the executor: build/tools/core_driver and build/fastprobe.
    options.executor = directory_of(directory_of(absolute("/proc/self/exe"))) + "/fastprobe";
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  const std::vector<Check> checks = read_checks(options.check_file);
  std::string temporary;
  if (options.result_dir.empty()) {
    char templ[] = "/tmp/core-driver-XXXXXX";
    if (mkdtemp(templ) == nullptr) fail("cannot make a result directory");
    temporary = options.result_dir = templ;
  }
  signal(SIGPIPE, SIG_IGN);
  std::printf("fastprobe %s, results in %s, time-outs: host %d s, service %d s\n\n",
              options.executor.c_str(), options.result_dir.c_str(), options.host_timeout,
              options.service_timeout);
  std::fflush(stdout);
  Executor executor(options);
  const int wait_limit = std::max(options.host_timeout, options.service_timeout) + 10;
  int failures = 0;
  for (const auto& check : checks) {
    if (!executor.wait_prompt(wait_limit)) fail("no prompt from the executor");
    if (!executor.send(check.host + "\n" + check.service + "\n0.000\n" + check.command + "\n")) {
      fail("cannot write to the executor");
    }
    const std::string name = wait_marker(options.result_dir, wait_limit);
    if (name.empty()) {
      std::printf("== %s: no result within %d s\n", check.host.c_str(), wait_limit);
      ++failures;
      continue;
    }
    const std::string path = options.result_dir + "/" + name;
    print_result(path);
    std::fflush(stdout);
    // Taken up: the core removes what it has read.
    unlink((path + ".ok").c_str());
    unlink(path.c_str());
  }
  executor.wait_prompt(wait_limit);
  const int status = executor.finish();
  if (!temporary.empty()) rmdir(temporary.c_str());
  std::printf("\n%zu checks, executor exit status %d\n", checks.size(),
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return failures == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
