// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>

struct MHD_Daemon;

// Serves worker_metrics() at http://ADDRESS:PORT/metrics in the Prometheus
// text format, from libmicrohttpd's own thread. Opt-in (--metrics): the
// address is a numeric IPv4 or IPv6 one, so that binding to a loopback
// address keeps it off the network.
class MetricsServer {
 public:
  // "127.0.0.1:9477" or "[::1]:9477"; null with `error` set when the text is
  // malformed or the address cannot be bound.
  static std::unique_ptr<MetricsServer> start(const std::string& address_port, std::string* error);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

 private:
  explicit MetricsServer(MHD_Daemon* daemon) : daemon_(daemon) {}
  MHD_Daemon* daemon_;
};

// True when `text` is ADDRESS:PORT as start() takes it.
bool valid_metrics_address(const std::string& text);
