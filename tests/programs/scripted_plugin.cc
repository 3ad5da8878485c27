// SPDX-License-Identifier: Apache-2.0
// Test plugin that performs its arguments in order, so one program covers
// the plugin behaviours the executor's tests need:
//   print:TEXT      write TEXT (no line feed added); "\n" in TEXT is a line feed
//   fill:N          write N bytes of a-z pattern (in chunks; SIGPIPE kills)
//   exit:E          exit with status E
//   raise:S         send signal S to itself
//   sleep:MS        sleep MS milliseconds
//   stdin           print how many bytes standard input gave before end of file
//   status:KEY      print the lines of /proc/self/status that start with KEY
//   stack           print the stack limit, soft and hard
//   group           print "leader" when it leads its process group
//   fds             print the open descriptors, ascending
//   pidfile:PATH    write its process id to PATH
//   leave-group     move into the process group of its parent (the executor)
//   daemon:PATH     start a child in a new session that keeps standard output
//                   open, writes its id to PATH and sleeps 20 s at most
//   grandchild:PATH start a child in the same group that sleeps 20 s at most,
//                   writing its id to PATH
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

void write_all(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = write(1, text.data() + done, text.size() - done);
    if (count <= 0) std::exit(120);
    done += static_cast<size_t>(count);
  }
}

std::string unescape(const std::string& text) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      result += '\n';
      ++i;
    } else {
      result += text[i];
    }
  }
  return result;
}

void write_pid_file(const std::string& path, pid_t pid) {
  const std::string temporary = path + ".tmp";
  std::ofstream(temporary) << pid << "\n";
  std::rename(temporary.c_str(), path.c_str());
}

void print_fds() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string text = "fds:";
  // Appended in two steps: GCC 12 at -O3 reports a false overlap (-Wrestrict)
  // inside `" " + std::to_string(...)`.
  for (int fd : fds) {
    text += ' ';
    text += std::to_string(fd);
  }
  write_all(text + "\n");
}

// The id file is written by the parent once the sleeper is set up, so a
// test that finds the file can rely on the sleeper's session or group.
void start_sleeper(const std::string& pid_path, bool new_session) {
  int ready[2];
  if (pipe(ready) != 0) std::exit(121);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (new_session) setsid();
    close(ready[1]);
    sleep(20);
    _exit(0);
  }
  close(ready[1]);
  char byte;
  while (read(ready[0], &byte, 1) < 0) {
  }
  close(ready[0]);
  write_pid_file(pid_path, pid);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string action = argv[i];
    const auto colon = action.find(':');
    const std::string verb = action.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : action.substr(colon + 1);
    if (verb == "print") {
      write_all(unescape(value));
    } else if (verb == "fill") {
      const long total = std::atol(value.c_str());
      std::string chunk;
      for (long n = 0; n < total; ++n) chunk += static_cast<char>('a' + n % 26);
      write_all(chunk);
    } else if (verb == "exit") {
      return std::atoi(value.c_str());
    } else if (verb == "raise") {
      // A sanitizer runtime may have taken the signal over: die of it.
      std::signal(std::atoi(value.c_str()), SIG_DFL);
      kill(getpid(), std::atoi(value.c_str()));
      sleep(5);
    } else if (verb == "sleep") {
      usleep(static_cast<useconds_t>(std::atol(value.c_str()) * 1000));
    } else if (verb == "stdin") {
      char buffer[256];
      long total = 0;
      ssize_t count;
      while ((count = read(0, buffer, sizeof buffer)) > 0) total += count;
      write_all("stdin bytes=" + std::to_string(total) + (count == 0 ? " eof\n" : " error\n"));
    } else if (verb == "status") {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.compare(0, value.size(), value) == 0) write_all(line + "\n");
      }
    } else if (verb == "stack") {
      rlimit limit{};
      getrlimit(RLIMIT_STACK, &limit);
      write_all("stack " + std::to_string(limit.rlim_cur) + " " + std::to_string(limit.rlim_max) +
                "\n");
    } else if (verb == "group") {
      write_all(getpgid(0) == getpid() ? "leader\n" : "not leader\n");
    } else if (verb == "fds") {
      print_fds();
    } else if (verb == "pidfile") {
      write_pid_file(value, getpid());
    } else if (verb == "leave-group") {
      if (setpgid(0, getpgid(getppid())) != 0) write_all("leave-group failed\n");
    } else if (verb == "daemon") {
      start_sleeper(value, true);
    } else if (verb == "grandchild") {
      start_sleeper(value, false);
    } else {
      write_all("unknown action " + action + "\n");
      return 99;
    }
  }
  return 0;
}
