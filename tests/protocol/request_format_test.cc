// SPDX-License-Identifier: Apache-2.0
// What a core's stand-in writes, the executor's reader takes as it was
// written: each value whole up to its limit, a longer one cut and named, and
// the request after it still read from its own first line.
#include "protocol/request_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct StreamCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};

// `text` as a stream, as the executor reads its standard input.
std::unique_ptr<std::FILE, StreamCloser> stream_of(std::string& text) {
  return std::unique_ptr<std::FILE, StreamCloser>(fmemopen(text.data(), text.size(), "r"));
}

struct Request {
  std::string host_name;
  std::string service_description;
  std::string latency;
  std::string command_line;
};

// The text of a field as read, without its line feed.
std::string value_of(const char* field) {
  const std::string text = field;
  EXPECT_TRUE(!text.empty() && text.back() == '\n') << text;
  return text.substr(0, text.size() - 1);
}

TEST(RequestFormat, WrittenRequestsReadBackAsTheyWere) {
  struct Case {
    const char* name;
    Request sent;
    RequestField too_long;
    Request read;  // what the reader keeps of a cut field
  };
  const std::string host(kMaxHostNameLength, 'h');
  const std::string service(kMaxServiceDescriptionLength, 's');
  const std::string latency(kMaxLatencyLength, '9');
  const std::string command(kMaxCommandLineLength, 'c');
  const Case cases[] = {
      {"host check", {"web01", "", "0.000", "/bin/true"}, RequestField::none, {}},
      {"service check", {"web01", "HTTP", "0.012", "check_http -H web01"}, RequestField::none, {}},
      {"blank service", {"web01", " ", "0", "x"}, RequestField::none, {}},
      {"shell words", {"h", "s", "5a17c0de", "a='b c' | d \"$e\"\t\r; f\\"}, RequestField::none, {}},
      {"longest values", {host, service, latency, command}, RequestField::none, {}},
      {"host name too long", {host + "H", "s", "0", "x"}, RequestField::host_name,
       {host, "s", "0", "x"}},
      {"service too long", {"h", service + "S", "0", "x"}, RequestField::service_description,
       {"h", service, "0", "x"}},
      {"latency too long", {"h", "s", latency + "0", "x"}, RequestField::latency,
       {"h", "s", latency, "x"}},
      {"command line too long", {"h", "s", "0", command + "C" + command}, RequestField::command_line,
       {"h", "s", "0", command}},
      {"first of two too long", {host + host, service + service, "0", "x"},
       RequestField::host_name, {host, service, "0", "x"}},
  };
  static CheckRequest request;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Request& expected = c.too_long == RequestField::none ? c.sent : c.read;
    std::string text = format_request_lines(c.sent.host_name, c.sent.service_description,
                                            c.sent.latency, c.sent.command_line) +
                       format_request_lines("next", "", "0", "/bin/true");
    const auto input = stream_of(text);
    RequestField too_long = RequestField::none;
    ASSERT_TRUE(read_check_request(input.get(), request, &too_long));
    EXPECT_EQ(too_long, c.too_long);
    EXPECT_EQ(value_of(request.host_name), expected.host_name);
    EXPECT_EQ(value_of(request.service_description), expected.service_description);
    EXPECT_EQ(is_host_check(request), expected.service_description.empty());
    EXPECT_EQ(value_of(request.latency), expected.latency);
    EXPECT_EQ(value_of(request.command_line), expected.command_line);
    // The next request starts on its own first line.
    ASSERT_TRUE(read_check_request(input.get(), request, &too_long));
    EXPECT_EQ(too_long, RequestField::none);
    EXPECT_EQ(value_of(request.host_name), "next");
    EXPECT_FALSE(read_check_request(input.get(), request, &too_long));
  }
}

// A request is complete only once its command line has its line feed.
TEST(RequestFormat, ARequestCutShortIsNotRead) {
  const std::string whole = format_request_lines("h", "s", "0", "/bin/true");
  static CheckRequest request;
  for (size_t length = 1; length < whole.size(); ++length) {
    std::string text = whole.substr(0, length);
    const auto input = stream_of(text);
    RequestField too_long = RequestField::none;
    EXPECT_FALSE(read_check_request(input.get(), request, &too_long)) << length;
  }
}

}  // namespace
