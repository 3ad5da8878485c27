// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// No plugin outlives its check. The worker is a child subreaper: a plugin
// whose executor went away (killed, or stopped as stuck), and any process
// that left its plugin's tree (a daemon in a session of its own, a child
// whose plugin ended), becomes the worker's child instead of init's. A
// thread looks at the worker's children a few times a second; each child
// that is not one of its executors is killed, with its process group and
// the processes below it, once its check's time is up: the process's start
// plus the time-out of the executor it came from (from the environment it
// inherited; the longest time-out of the worker's executors when that cannot
// be read) plus `grace`. Dead orphans are reaped at once. Executors are left
// to their owners, who wait for them by process id.
class OrphanReaper {
 public:
  // Makes this process a child subreaper and starts the thread. When the
  // kernel refuses, `error` says why and orphans go to init as before.
  OrphanReaper(std::chrono::seconds grace, std::string* error);
  // Kills every orphan left (their checks are over or given up) and reaps
  // them for up to `limit`; stops the thread.
  void finish(std::chrono::milliseconds limit);
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

 private:
  void watch();

  std::chrono::seconds grace_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};
