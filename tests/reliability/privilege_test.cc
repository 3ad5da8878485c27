// SPDX-License-Identifier: Apache-2.0
// The executor installed setuid root and started by an unprivileged user, as
// a core runs it: plugins run with every id of that user and cannot regain
// root, results and markers belong to that user with their modes, a link or
// file planted at a marker's name is never followed or overwritten, and the
// built-in check's raw socket never reaches a plugin. Results go only where
// that user may create files.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/result_file_format.h"
#include "reliability/reliability_support.h"

namespace {

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

bool copy_file(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  out.close();
  return in && out && chown(to.c_str(), 0, 0) == 0 && chmod(to.c_str(), mode) == 0;
}

// Plants a symbolic link to `victim` (every other time: a file of its own) at
// the marker name of every result file as soon as it appears, racing the
// executor. Pinned to the executor's CPU with a real-time priority, it runs
// the moment the result file is created, before the executor goes on.
class MarkerPlanter {
 public:
  MarkerPlanter(const std::string& dir, const std::string& victim) : dir_(dir), victim_(victim) {
    thread_ = std::thread([this] { run(); });
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    pthread_setaffinity_np(thread_.native_handle(), sizeof cpus, &cpus);
    sched_param priority{};
    priority.sched_priority = 10;
    pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &priority);
  }
  ~MarkerPlanter() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> links() {
    std::lock_guard lock(mutex_);
    return links_;
  }
  std::vector<std::string> files() {
    std::lock_guard lock(mutex_);
    return files_;
  }

 private:
  void run() {
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(watch, dir_.c_str(), IN_CREATE);
    alignas(inotify_event) char buffer[8192];
    for (int n = 0; !stop_;) {
      pollfd ready{watch, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      const ssize_t length = read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += sizeof(inotify_event) + event->len;
        const std::string name = event->len ? event->name : "";
        if (!is_result_name(name)) continue;
        const std::string marker = dir_ + "/" + name + kResultMarkerSuffix;
        std::lock_guard lock(mutex_);
        if (n++ % 2 == 0) {
          if (symlink(victim_.c_str(), marker.c_str()) == 0) links_.push_back(marker);
        } else {
          const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd >= 0) {
            (void)!write(fd, "planted\n", 8);
            close(fd);
            files_.push_back(marker);
          }
        }
      }
    }
    close(watch);
  }

  std::string dir_, victim_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> links_, files_;
  std::thread thread_;
};

class SetuidExecutorRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "installing a setuid root executor needs root";
    if (!honours_setuid(base_.path())) {
      GTEST_SKIP() << base_.path() << " is on a nosuid file system; set TMPDIR to one without";
    }
    // The user must reach the folder.
    ASSERT_EQ(chmod(base_.path().c_str(), 0755), 0);
    ASSERT_TRUE(copy_file(FASTPROBE_BINARY, executor_, 04755));
    ASSERT_TRUE(copy_file(std::string(TEST_PROGRAMS_DIR) + "/hostile_plugin", plugin_, 0755));
    ASSERT_EQ(mkdir(results_.c_str(), 0755), 0);
    ASSERT_EQ(chown(results_.c_str(), kUser, kGroup), 0);
    std::ofstream(victim_) << "victim\n";
    struct stat info {};
    ASSERT_EQ(stat(executor_.c_str(), &info), 0);
    ASSERT_TRUE(info.st_mode & S_ISUID);
  }

  std::unique_ptr<ExecutorProcess> start() { return start_on(results_); }

  std::unique_ptr<ExecutorProcess> start_on(const std::string& results) {
    ExecutorOptions options;
    options.program = executor_;
    options.launcher = {"/usr/bin/taskset", "-c", "0", "/usr/bin/setpriv", "--reuid=65534",
                        "--regid=65534", "--clear-groups"};
    options.arguments = {results, "10", "10"};
    return std::make_unique<ExecutorProcess>(options);
  }

  TempDir base_;
  std::string executor_ = base_.file("fastprobe");
  std::string plugin_ = base_.file("hostile_plugin");
  std::string results_ = base_.file("results");
  std::string victim_ = base_.file("victim");
};

TEST_F(SetuidExecutorRoot, PluginsRunAsTheUserAndResultsBelongToIt) {
  auto executor = start();
  const std::string requests =
      // A built-in run first: its raw socket must be gone before any plugin.
      format_request({"builtin", "", "0", base_.file("check_icmp") + " -n 1 127.0.0.1"}) +
      format_request({"direct", "svc", "0", plugin_ + " identity"}) +
      format_request({"shell", "svc", "0", plugin_ + " identity | /bin/cat"});
  ASSERT_TRUE(executor->send(requests));
  ASSERT_TRUE(wait_for_markers(results_, 3, 30s));

  const std::string expected =
      "uid=65534,65534,65534 gid=65534,65534,65534 root=refused fds=0:/dev/null;1:pipe:;2:pipe:;\n";
  std::map<std::string, ParsedResult> by_host;
  for (const auto& result : marked_results(results_)) by_host[result.host_name] = result;
  ASSERT_EQ(by_host.size(), 3u);
  EXPECT_EQ(by_host["builtin"].return_code, 0) << by_host["builtin"].output;
  EXPECT_EQ(by_host["builtin"].output.rfind("OK - 127.0.0.1: rta ", 0), 0u) << by_host["builtin"].output;
  EXPECT_EQ(by_host["direct"].output, expected);
  EXPECT_EQ(by_host["shell"].output, expected);

  for (const auto& file : read_result_files(results_)) {
    SCOPED_TRACE(file.path);
    EXPECT_EQ(file.mode, 0600u);
    EXPECT_EQ(file.uid, kUser);
    EXPECT_EQ(file.gid, kGroup);
    EXPECT_TRUE(file.has_marker);
    EXPECT_EQ(file.marker_mode, 0600u);
    EXPECT_EQ(file.marker_uid, kUser);
    EXPECT_EQ(file.marker_gid, kGroup);
  }
}

TEST_F(SetuidExecutorRoot, PlantedMarkersAreNeverFollowedOrOverwritten) {
  constexpr size_t kRequests = 200;
  auto executor = start();
  std::vector<std::string> links, files;
  {
    MarkerPlanter planter(results_, victim_);
    std::string requests;
    for (size_t i = 0; i < kRequests; ++i) {
      requests += format_request({"r" + std::to_string(i), "", "0", "/bin/true"});
    }
    ASSERT_TRUE(executor->send(requests));
    ASSERT_TRUE(executor->wait_for_prompts(kRequests + 1, 120s));
    std::this_thread::sleep_for(100ms);
    links = planter.links();
    files = planter.files();
  }
  std::printf("planted before the executor's marker: %zu links, %zu files of %zu\n", links.size(),
              files.size(), kRequests);
  EXPECT_EQ(read_file(victim_), "victim\n");
  struct stat info {};
  ASSERT_EQ(stat(victim_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  for (const auto& link : links) {
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << link << " was replaced";
  }
  for (const auto& file : files) {
    EXPECT_EQ(read_file(file), "planted\n") << file << " was overwritten";
    ASSERT_EQ(lstat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u) << file << " was given away";
  }
  // A result whose marker name was taken is removed and said; every other
  // one got its own marker.
  const auto results = read_result_files(results_);
  EXPECT_EQ(results.size(), kRequests - links.size() - files.size());
  for (const auto& file : results) {
    EXPECT_TRUE(file.has_marker) << file.path;
    EXPECT_EQ(file.marker_uid, kUser) << file.path;
  }
  executor->close_input();
  ASSERT_TRUE(executor->wait_exit(30s));
  const std::string& error_output = executor->error_output();
  size_t said = 0;
  for (size_t at = error_output.find("cannot create marker"); at != std::string::npos;
       at = error_output.find("cannot create marker", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, links.size() + files.size()) << executor->error_output();
}

// A directory only root may write to: the set-user-id executor creates
// nothing there (it would hand the user a file in it), says so, and goes on;
// the user's own directory still gets its results.
TEST_F(SetuidExecutorRoot, NoResultsWhereOnlyRootMayWrite) {
  const std::string root_only = base_.file("root-only");
  ASSERT_EQ(mkdir(root_only.c_str(), 0755), 0);
  auto executor = start_on(root_only);
  constexpr size_t kRequests = 3;
  for (size_t i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(executor->send(format_request({"r" + std::to_string(i), "", "0", "/bin/true"})));
  }
  ASSERT_TRUE(executor->wait_for_prompts(kRequests + 1, 30s));
  executor->close_input();
  const auto status = executor->wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(list_directory(root_only).empty());
  std::string expected;
  for (size_t i = 0; i < kRequests; ++i) {
    expected += "fastprobe: result for host 'r" + std::to_string(i) +
                "' lost: cannot create result file in " + root_only + ": Permission denied\n";
  }
  EXPECT_EQ(executor->error_output(), expected);

  auto own = start();
  ASSERT_TRUE(own->send(format_request({"own", "", "0", "/bin/true"})));
  ASSERT_TRUE(wait_for_markers(results_, 1, 30s));
  const auto results = read_result_files(results_);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].uid, kUser);
  EXPECT_EQ(results[0].marker_uid, kUser);
  EXPECT_TRUE(own->error_output().empty()) << own->error_output();
}

}  // namespace
