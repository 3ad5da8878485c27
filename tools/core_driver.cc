// SPDX-License-Identifier: Apache-2.0
// fastprobe-run-checks: plays the monitoring core for fastprobe. Starts the
// executor, sends the checks of a check file one at a time as the core
// would, waits for each result file's marker, and prints every result
// decoded.
//
// Check file: records separated by blank lines; lines starting with # are
// comments. Each record has the keys
//   host: NAME
//   service: DESCRIPTION     (leave out for a host check)
//   command: COMMAND LINE    (the rest of the line, as the plugin gets it)
// "@DIR@" in a command stands for the directory that holds the check file.
//
// The driver only ever reads and removes files its own executor wrote: a
// results directory must be empty when it starts, and a temporary one is
// removed on every way out, an interrupting signal included.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/companion_path.h"
#include "common/text_fields.h"
#include "protocol/request_format.h"
#include "protocol/request_lines.h"
#include "protocol/result_file_format.h"

namespace {

constexpr const char* kProgram = "fastprobe-run-checks";

struct Check {
  std::string host;
  std::string service;  // empty: host check
  std::string command;
  int line = 0;  // where the record starts, for messages
};

struct Options {
  std::string executor;
  std::string result_dir;
  int host_timeout = 10;
  int service_timeout = 10;
  std::string check_file;
};

// What has to be undone on the way out, whichever way that is.
struct Session {
  std::string temporary_dir;  // empty: the caller's own directory is used
  pid_t executor = -1;        // -1: not started or already reaped
};
Session session;

// The signal that asked the driver to stop; 0 while none did.
volatile sig_atomic_t stop_signal = 0;

void note_stop(int signal_number) { stop_signal = signal_number; }

bool stopping() { return stop_signal != 0; }

// Ends an executor that is still running: SIGTERM (it passes the signal on
// to a running plugin and exits), then SIGKILL, each given a bounded time.
void end_executor() {
  if (session.executor <= 0) return;
  for (int signal_number : {SIGTERM, SIGKILL}) {
    kill(session.executor, signal_number);
    for (int tick = 0; tick < 200; ++tick) {
      if (waitpid(session.executor, nullptr, WNOHANG) == session.executor) {
        session.executor = -1;
        return;
      }
      usleep(10000);
    }
  }
}

// Removes the driver's own temporary directory with the result files in
// it; mkdtemp made it 0700, so nobody else put anything there.
void remove_temporary_dir() {
  if (session.temporary_dir.empty()) return;
  if (DIR* stream = opendir(session.temporary_dir.c_str())) {
    while (const dirent* entry = readdir(stream)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") unlink((session.temporary_dir + "/" + name).c_str());
    }
    closedir(stream);
  }
  rmdir(session.temporary_dir.c_str());
  session.temporary_dir.clear();
}

void clean_up() {
  end_executor();
  remove_temporary_dir();
}

[[noreturn]] void fail(const std::string& message) {
  std::cerr << kProgram << ": " << message << "\n";
  clean_up();
  std::exit(2);
}

// Cleans up, then dies of the signal that asked for it, so the caller sees
// the real cause.
[[noreturn]] void stop_now() {
  const int signal_number = stop_signal;
  clean_up();
  signal(signal_number, SIG_DFL);
  raise(signal_number);
  _exit(128 + signal_number);
}

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = note_stop;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait in progress returns, and the loop sees the flag.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaction(signal_number, &action, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
}

void print_usage(std::FILE* stream) {
  std::fprintf(stream,
               "Usage: %s [--executor=PATH] [--results=DIR] [--host-timeout=S]\n"
               "       %*s [--service-timeout=S] CHECK_FILE\n"
               "       %s --help | --version\n"
               "Runs the checks of CHECK_FILE through the fastprobe executor, as a monitoring\n"
               "core would, and prints every result decoded.\n"
               "  --executor=PATH       the executor (default: the installed one)\n"
               "  --results=DIR         an empty result directory (default: a temporary one,\n"
               "                        removed at the end)\n"
               "  --host-timeout=S      host check time-out in seconds (default 10; 0: none)\n"
               "  --service-timeout=S   service check time-out in seconds (default 10; 0: none)\n"
               "  -h, --help            this text\n"
               "  -V, --version         the version\n",
               kProgram, static_cast<int>(std::strlen(kProgram)), "", kProgram);
}

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  print_usage(stderr);
  std::exit(2);
}

// A check file's key or value: without the blanks around it, nor the CR of a
// line that ended in CR LF.
std::string field_text(std::string_view text) {
  return std::string(trim(trim_end(text, " \t\r"), " \t"));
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

// Installed: BINDIR/fastprobe-run-checks finds LIBEXECDIR/fastprobe/fastprobe
// under the same prefix (also one it may not run: the start then says why).
// In a build tree: build/tools/fastprobe-run-checks finds build/fastprobe.
std::string default_executor() {
  const std::string own_dir = directory_of(absolute("/proc/self/exe"));
  const std::string installed =
      installed_executor_path(own_dir, FASTPROBE_INSTALL_BINDIR, FASTPROBE_INSTALL_LIBEXECDIR);
  struct stat status {};
  if (!installed.empty() && stat(installed.c_str(), &status) == 0) return installed;
  return directory_of(own_dir) + "/fastprobe";
}

struct FieldLimit {
  const char* name;
  size_t most;  // bytes of text, without the line feed
};
constexpr FieldLimit kHostLimit{"host name", kMaxHostNameLength};
constexpr FieldLimit kServiceLimit{"service description", kMaxServiceDescriptionLength};
constexpr FieldLimit kCommandLimit{"command line", kMaxCommandLineLength};

std::string where(const std::string& path, int line) {
  return path + ":" + std::to_string(line) + ": ";
}

void check_size(const std::string& path, int line, const std::string& value,
                const FieldLimit& limit) {
  if (value.size() <= limit.most) return;
  fail(where(path, line) + "the " + limit.name + " is " + std::to_string(value.size()) +
       " bytes; the protocol carries at most " + std::to_string(limit.most));
}

// Reads and checks the whole file before anything runs.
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
      fail(where(path, current.line) + "a record needs host: and command:");
    }
    checks.push_back(current);
    current = Check{};
    open = false;
  };
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (field_text(line).empty()) {
      finish();
      continue;
    }
    if (field_text(line)[0] == '#') continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) fail(where(path, number) + "expected key: value");
    const std::string key = field_text(line.substr(0, colon));
    std::string value = field_text(line.substr(colon + 1));
    if (!open) current.line = number;
    open = true;
    if (key == "host") {
      check_size(path, number, value, kHostLimit);
      current.host = value;
    } else if (key == "service") {
      check_size(path, number, value, kServiceLimit);
      current.service = value;
    } else if (key == "command") {
      for (size_t at; (at = value.find("@DIR@")) != std::string::npos;) value.replace(at, 5, dir);
      check_size(path, number, value, kCommandLimit);
      current.command = value;
    } else {
      fail(where(path, number) + "unknown key " + key);
    }
  }
  finish();
  return checks;
}

// A directory the caller names must hold nothing yet: every file that
// appears in it is then the executor's, and only those are read and removed.
void require_empty_dir(const std::string& path) {
  DIR* stream = opendir(path.c_str());
  if (stream == nullptr) fail("cannot open the results directory " + path + ": " + std::strerror(errno));
  bool empty = true;
  while (const dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  closedir(stream);
  if (!empty) fail("the results directory " + path + " is not empty");
}

void make_temporary_dir(Options* options) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                      kProgram + "-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    fail("cannot make a result directory " + templ + ": " + std::strerror(errno));
  }
  session.temporary_dir = options->result_dir = templ;
}

class Executor {
 public:
  explicit Executor(const Options& options) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe failed");
    const std::string host = std::to_string(options.host_timeout);
    const std::string service = std::to_string(options.service_timeout);
    const pid_t pid = fork();
    if (pid < 0) fail("fork failed");
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The executor starts with the dispositions a core would give it.
      for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        signal(signal_number, SIG_DFL);
      }
      execl(options.executor.c_str(), options.executor.c_str(), options.result_dir.c_str(),
            host.c_str(), service.c_str(), static_cast<char*>(nullptr));
      std::perror("fastprobe-run-checks: cannot start the executor");
      _exit(127);
    }
    session.executor = pid;
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }

  ~Executor() {
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
  }

  // Waits up to `seconds` for the next prompt.
  bool wait_prompt(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!stopping()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd readable{output_, POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
      char byte;
      const ssize_t count = read(output_, &byte, 1);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      if (byte == '*') return true;
    }
    return false;
  }

  bool send(const std::string& text) {
    return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // End of input, then the executor's exit status (-1 when it had to be
  // killed or could not be reaped).
  int finish() {
    close(input_);
    input_ = -1;
    int status = 0;
    for (int tick = 0; tick < 1000 && !stopping(); ++tick) {
      if (waitpid(session.executor, &status, WNOHANG) == session.executor) {
        session.executor = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  int input_ = -1;
  int output_ = -1;
};

std::set<std::string> markers_in(const std::string& dir) {
  std::set<std::string> markers;
  if (DIR* stream = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(stream)) {
      const std::string name = entry->d_name;
      if (is_marker_name(name)) markers.insert(name);
    }
    closedir(stream);
  }
  return markers;
}

// Waits up to `seconds` for a marker and returns the name of its result file.
std::string wait_marker(const std::string& dir, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stopping()) {
    const auto markers = markers_in(dir);
    if (!markers.empty()) {
      return markers.begin()->substr(0, markers.begin()->size() - (sizeof kResultMarkerSuffix - 1));
    }
    if (std::chrono::steady_clock::now() >= deadline) return "";
    usleep(2000);
  }
  return "";
}

const char* state_text(int code) {
  switch (code) {
    case 0: return "OK";
    case 1: return "WARNING";
    case 2: return "CRITICAL";
    case 3: return "UNKNOWN";
    default: return "other";
  }
}

// Prints the result of `check` decoded; false when its file does not read
// as a result file.
bool print_result(const Check& check, const std::string& path) {
  ResultFileRecord record;
  std::string error;
  if (!read_result_file(path, &record, &error)) {
    std::printf("== %s: %s\n", check.host.c_str(), error.c_str());
    return false;
  }
  std::printf("== %s%s%s\n", record.host_name.c_str(),
              record.has_service ? " / " : " (host check)", record.service_description.c_str());
  std::printf("   return code: %d (%s)\n", record.return_code, state_text(record.return_code));
  std::printf("   duration:    %.3f s\n", record.finish_time - record.start_time);
  std::printf("   output:\n");
  std::istringstream lines(record.output);
  for (std::string line; std::getline(lines, line);) std::printf("     | %s\n", line.c_str());
  std::printf("\n");
  return true;
}

int seconds_option(const char* option, const char* text) {
  int value = 0;
  if (!parse_integer(text, 0, INT_MAX / 2, &value)) {
    usage_error(std::string("--") + option + " needs whole seconds, not '" + text + "'");
  }
  return value;
}

Options parse_options(int argc, char** argv) {
  enum { kExecutor = 256, kResults, kHostTimeout, kServiceTimeout };
  static const option kLongOptions[] = {
      {"executor", required_argument, nullptr, kExecutor},
      {"results", required_argument, nullptr, kResults},
      {"host-timeout", required_argument, nullptr, kHostTimeout},
      {"service-timeout", required_argument, nullptr, kServiceTimeout},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0}};
  Options options;
  opterr = 0;
  for (int choice; (choice = getopt_long(argc, argv, "+hV", kLongOptions, nullptr)) != -1;) {
    switch (choice) {
      case kExecutor: options.executor = optarg; break;
      case kResults: options.result_dir = optarg; break;
      case kHostTimeout: options.host_timeout = seconds_option("host-timeout", optarg); break;
      case kServiceTimeout:
        options.service_timeout = seconds_option("service-timeout", optarg);
        break;
      case 'h': print_usage(stdout); std::exit(0);
      case 'V': std::printf("%s %s\n", kProgram, FASTPROBE_VERSION); std::exit(0);
      default: usage_error(std::string("unknown or incomplete option ") + argv[optind - 1]);
    }
  }
  if (argc - optind != 1) usage_error("expected one check file");
  options.check_file = argv[optind];
  if (options.executor.empty()) options.executor = default_executor();
  if (const std::string problem = executor_access_problem(options.executor); !problem.empty()) {
    fail("cannot start the executor " + problem);
  }
  return options;
}

// Runs every check and prints its result; returns the number of checks
// that got no result.
int run_checks(Executor& executor, const Options& options, const std::vector<Check>& checks) {
  const int wait_limit = std::max(options.host_timeout, options.service_timeout) + 10;
  int failures = 0;
  for (const auto& check : checks) {
    if (!executor.wait_prompt(wait_limit)) {
      if (stopping()) stop_now();
      fail("no prompt from the executor");
    }
    if (!executor.send(format_request_lines(check.host, check.service, "0.000", check.command))) {
      fail("cannot write to the executor");
    }
    const std::string name = wait_marker(options.result_dir, wait_limit);
    if (stopping()) stop_now();
    if (name.empty()) {
      std::printf("== %s: no result within %d s\n", check.host.c_str(), wait_limit);
      ++failures;
      continue;
    }
    const std::string path = options.result_dir + "/" + name;
    if (!print_result(check, path)) ++failures;
    std::fflush(stdout);
    // Taken up: the core removes what it has read.
    unlink((path + ".ok").c_str());
    unlink(path.c_str());
  }
  executor.wait_prompt(wait_limit);
  if (stopping()) stop_now();
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  install_stop_handlers();
  const std::vector<Check> checks = read_checks(options.check_file);
  if (options.result_dir.empty()) {
    make_temporary_dir(&options);
  } else {
    require_empty_dir(options.result_dir);
  }
  std::printf("fastprobe %s, results in %s, time-outs: host %d s, service %d s\n\n",
              options.executor.c_str(), options.result_dir.c_str(), options.host_timeout,
              options.service_timeout);
  std::fflush(stdout);
  int failures = 0;
  int status = -1;
  {
    Executor executor(options);
    failures = run_checks(executor, options, checks);
    status = executor.finish();
  }
  if (stopping()) stop_now();
  clean_up();
  std::printf("\n%zu checks, executor exit status %d\n", checks.size(), status);
  return failures == 0 && status == 0 ? 0 : 1;
}
