// SPDX-License-Identifier: Apache-2.0
#include "worker/server_watcher.h"

#include <libgearman-1.0/gearman.h>

#include <chrono>
#include <memory>
#include <utility>

#include "worker/repeated_failure_log.h"
#include "worker/worker_metrics.h"

namespace {

constexpr auto kRound = std::chrono::seconds(2);
constexpr int kEchoMilliseconds = 1000;
// The watcher is the only one to report on the servers' failure log.
constexpr int kReporter = 0;

struct ClientFree {
  void operator()(gearman_client_st* client) const { gearman_client_free(client); }
};

std::string printable(const char* text) {
  std::string line;
  for (const char* c = text; c != nullptr && *c != '\0' && line.size() < 200; ++c) {
    line += (*c >= 0x20 && *c < 0x7f) ? *c : '?';
  }
  return line;
}

}  // namespace

std::string echo_problem(const std::string& server, int timeout_ms) {
  // A fresh connection each time: a library handle that once failed keeps
  // state from it, and one round every few seconds costs nothing.
  const std::unique_ptr<gearman_client_st, ClientFree> client(gearman_client_create(nullptr));
  if (!client) return "cannot create a gearman connection";
  gearman_client_set_timeout(client.get(), timeout_ms);
  if (gearman_client_add_servers(client.get(), server.c_str()) != GEARMAN_SUCCESS) {
    return printable(gearman_client_error(client.get()));
  }
  static constexpr char kPing[] = "fastprobe-worker";
  if (gearman_client_echo(client.get(), kPing, sizeof kPing - 1) == GEARMAN_SUCCESS) return "";
  const std::string error = printable(gearman_client_error(client.get()));
  return error.empty() ? "no answer" : error;
}

ServerWatcher::ServerWatcher(std::vector<std::string> servers, const std::atomic<bool>* stopping)
    : servers_(std::move(servers)), stopping_(stopping), thread_([this] { watch(); }) {}

ServerWatcher::~ServerWatcher() {
  if (thread_.joinable()) thread_.join();
}

void ServerWatcher::watch() {
  while (!stopping_->load()) {
    for (size_t index = 0; index < servers_.size() && !stopping_->load(); ++index) {
      const std::string subject = "gearmand " + servers_[index];
      const std::string problem = echo_problem(servers_[index], kEchoMilliseconds);
      worker_metrics().set_server_up(index, problem.empty());
      if (problem.empty()) {
        gearmand_failure_log().recovered(subject, kReporter, "connected to gearmand again");
      } else {
        gearmand_failure_log().failed(subject, kReporter,
                                      "connection lost or refused (" + problem + ")");
      }
    }
    const auto next = std::chrono::steady_clock::now() + kRound;
    while (!stopping_->load() && std::chrono::steady_clock::now() < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}
