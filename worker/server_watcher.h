// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Looks at each job server on its own, every few seconds, with an echo
// request of its own connection: the job slots talk to all servers through
// one library handle each, so their errors cannot say which server is away.
// Sets each server's up gauge and logs, per server, when it went away, how
// often it stayed away (at most once a minute) and when it came back.
class ServerWatcher {
 public:
  ServerWatcher(std::vector<std::string> servers, const std::atomic<bool>* stopping);
  // Waits for the thread, which ends once `stopping` is set.
  ~ServerWatcher();
  ServerWatcher(const ServerWatcher&) = delete;
  ServerWatcher& operator=(const ServerWatcher&) = delete;

 private:
  void watch();

  std::vector<std::string> servers_;
  const std::atomic<bool>* stopping_;
  std::thread thread_;
};

// Empty when `server` ("host:port") answers an echo within `timeout_ms`;
// else what went wrong.
std::string echo_problem(const std::string& server, int timeout_ms);
