// SPDX-License-Identifier: Apache-2.0
#include "worker/metrics_server.h"

#ifdef FASTPROBE_HAVE_LIBMICROHTTPD
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/text_fields.h"
#include "worker/worker_metrics.h"

namespace {

struct AddressInfo {
  addrinfo* list = nullptr;
  ~AddressInfo() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

// Splits "HOST:PORT" / "[V6]:PORT" and resolves it numerically.
bool resolve(const std::string& text, AddressInfo* info, std::string* error) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    *error = "expected ADDRESS:PORT, got \"" + text + "\"";
    return false;
  }
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int number = 0;
  if (!parse_integer(port, 1, 65535, &number)) {
    *error = "bad port in \"" + text + "\"";
    return false;
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &info->list);
  if (rc != 0 || info->list == nullptr) {
    *error = "\"" + host + "\" is not a numeric IPv4 or IPv6 address";
    return false;
  }
  return true;
}

MHD_Result answer(void*, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t*, void**) {
  const bool get = std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
  const bool known = std::strcmp(url, "/metrics") == 0;
  const std::string body = !get ? "only GET\n" : known ? worker_metrics().render() : "see /metrics\n";
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type",
                          known && get ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain");
  const unsigned status = !get ? MHD_HTTP_METHOD_NOT_ALLOWED : known ? MHD_HTTP_OK : MHD_HTTP_NOT_FOUND;
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

bool valid_metrics_address(const std::string& text) {
  AddressInfo info;
  std::string error;
  return resolve(text, &info, &error);
}

std::unique_ptr<MetricsServer> MetricsServer::start(const std::string& address_port, std::string* error) {
  AddressInfo info;
  if (!resolve(address_port, &info, error)) return nullptr;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (info.list->ai_family == AF_INET6) flags |= MHD_USE_IPv6;
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &answer, nullptr, MHD_OPTION_SOCK_ADDR, info.list->ai_addr,
      MHD_OPTION_CONNECTION_LIMIT, 16u, MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
  if (daemon == nullptr) {
    *error = "cannot serve metrics on " + address_port + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<MetricsServer>(new MetricsServer(daemon));
}

MetricsServer::~MetricsServer() { MHD_stop_daemon(daemon_); }

#else

struct MHD_Daemon {};

bool valid_metrics_address(const std::string&) { return false; }

std::unique_ptr<MetricsServer> MetricsServer::start(const std::string&, std::string* error) {
  *error = "this worker was built without libmicrohttpd: no metrics";
  return nullptr;
}

MetricsServer::~MetricsServer() {}

#endif
