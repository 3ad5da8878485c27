// SPDX-License-Identifier: Apache-2.0
// Hostile bytes on standard input: lines at and beyond every buffer size, NUL
// bytes and carriage returns, binary garbage, a core that stops in the middle
// of a request. The executor must serve exactly the requests that its line
// reads make of the bytes, write one result per request, and end with status
// 0 at the end of input. A model of the four line reads says what those
// requests are.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "reliability/reliability_support.h"

namespace {

constexpr size_t kSizes[4] = {256, 512, 16, 1024};
constexpr const char* kTooLong[4] = {
    "(Host name too long: more than 254 bytes)\\n",
    "(Service description too long: more than 510 bytes)\\n",
    "(Latency too long: more than 14 bytes)\\n",
    "(Command line too long: more than 1022 bytes)\\n",
};

struct ModelRequest {
  std::string fields[4];  // as the line reads store them, up to their NUL
  int too_long = -1;      // the first field whose line was cut
};

// The executor's four line reads over `stream`: every line runs through its
// line feed; one that does not fit its buffer (size - 1 bytes with the line
// feed) keeps size - 2 bytes and a line feed. A line that the end of the
// stream cuts off ends the reading. NUL bytes are read like any other.
std::vector<ModelRequest> model_requests(const std::string& stream) {
  std::vector<ModelRequest> requests;
  size_t at = 0;
  for (;;) {
    ModelRequest request;
    for (int field = 0; field < 4; ++field) {
      const size_t line_feed = stream.find('\n', at);
      if (line_feed == std::string::npos) return requests;
      std::string raw = stream.substr(at, line_feed + 1 - at);
      if (raw.size() > kSizes[field] - 1) {
        raw = raw.substr(0, kSizes[field] - 2) + "\n";
        if (request.too_long < 0) request.too_long = field;
      }
      request.fields[field] = raw.substr(0, raw.find('\0'));
      at = line_feed + 1;
    }
    requests.push_back(request);
  }
}

// What the result file of a request starts with: its host and service lines
// exactly as written ("%s" of each field).
std::string identity_of(const ModelRequest& request) {
  std::string text = "host_name=" + request.fields[0];
  if (request.fields[1].empty() || request.fields[1][0] != '\n') {
    text += "service_description=" + request.fields[1];
  }
  return text;
}

constexpr const char* kCommentStart = "### Check result created by fastprobe(";

// Feeds `stream` to a fresh executor, closes its input and checks: exit
// status 0, one prompt per modelled request plus one, one result with a marker
// per request, each beginning with the request's identity and complete from
// its comment line on.
void expect_served_as_modelled(const std::string& stream) {
  const std::vector<ModelRequest> model = model_requests(stream);
  // Garbage command lines go to the shell; give them no program to find and
  // nowhere but a scratch folder to write.
  TempDir scratch;
  ExecutorFixture fixture(2, 2, {"/usr/bin/env", "-C", scratch.path(), "-i", "PATH=/nonexistent"});
  ASSERT_TRUE(fixture.executor->send(stream));
  fixture.executor->close_input();
  const auto status = fixture.executor->wait_exit(120s);
  ASSERT_TRUE(status.has_value()) << "executor still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  EXPECT_EQ(std::count(fixture.executor->output().begin(), fixture.executor->output().end(), '*'),
            static_cast<long>(model.size() + 1));
  EXPECT_EQ(fixture.executor->output().find_first_not_of('*'), std::string::npos);

  // Each result is keyed by its identity, its latency text and, for a
  // request with a cut line, the output naming that line.
  std::vector<std::string> expected, found;
  for (const auto& request : model) {
    expected.push_back(identity_of(request) + "|" + request.fields[2] + "|" +
                       (request.too_long >= 0 ? kTooLong[request.too_long] : "run"));
  }
  for (const auto& file : read_result_files(fixture.dir.path())) {
    EXPECT_TRUE(file.has_marker) << file.path;
    const size_t comment = file.content.find(kCommentStart);
    const size_t latency = file.content.find("\nlatency=", comment);
    const size_t start_time = file.content.find("start_time=", latency);
    ASSERT_TRUE(comment != std::string::npos && latency != std::string::npos &&
                start_time != std::string::npos)
        << file.content;
    const std::string output = result_field(file.content, "output");
    const bool refused = std::find(std::begin(kTooLong), std::end(kTooLong), output) != std::end(kTooLong);
    if (refused) {
      EXPECT_EQ(result_field(file.content, "return_code"), "3") << file.content;
    }
    found.push_back(file.content.substr(0, comment) + "|" +
                    file.content.substr(latency + 9, start_time - latency - 9) + "|" +
                    (refused ? output : "run"));
    // The comment line up to the latency, and everything from start_time on,
    // is exact.
    const ParsedResult rest = parse_result("host_name=\n" + file.content.substr(comment, latency + 9 - comment) +
                                           "\n" + file.content.substr(start_time));
    EXPECT_TRUE(rest.complete) << rest.why << "\n" << file.content;
  }
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
}

std::string request(const std::string& host, const std::string& service, const std::string& latency,
                    const std::string& command) {
  return host + "\n" + service + "\n" + latency + "\n" + command + "\n";
}

// Every line at its buffer size less two, less one, at it, one beyond, and far
// beyond (counting the line feed), followed by a well-formed request.
TEST(HostileInput, LinesAtAndBeyondEveryBufferSize) {
  for (int field = 0; field < 4; ++field) {
    for (long delta : {-2L, -1L, 0L, 1L, static_cast<long>(kSizes[field]) + 7}) {
      const size_t length = kSizes[field] + delta - 1;  // without the line feed
      SCOPED_TRACE("field " + std::to_string(field) + ", line of " + std::to_string(length + 1));
      std::string fields[4] = {"host", "svc", "0.5", "/bin/echo ok"};
      fields[field] = field == 3 ? "/bin/echo " + std::string(length - 10, 'w')
                                 : std::string(length, 'a' + field);
      expect_served_as_modelled(request(fields[0], fields[1], fields[2], fields[3]) +
                                request("next", "", "0", "/bin/true"));
    }
  }
}

TEST(HostileInput, NulBytesAndCarriageReturns) {
  using namespace std::string_literals;
  expect_served_as_modelled(request("ho\0st"s, "svc\r"s, "0\r"s, "/bin/echo a\rb\0; /bin/false"s) +
                            request("\0"s, "\0\n"s, "\r"s, "\0/bin/echo"s) +
                            request("h", "", "0", "/bin/echo\r\tafter\r"));
}

TEST(HostileInput, BinaryGarbage) {
  const char* seed_text = std::getenv("RELIABILITY_SEED");
  const unsigned seed = seed_text != nullptr ? std::strtoul(seed_text, nullptr, 10) : 20261217;
  SCOPED_TRACE("RELIABILITY_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 3; ++round) {
    std::string stream(32768, '\0');
    for (auto& byte : stream) {
      // Line feeds often enough that many requests form.
      byte = random() % 24 == 0 ? '\n' : static_cast<char>(random());
    }
    expect_served_as_modelled(stream);
  }
}

// A core that writes part of its last request and closes: cut a stream of
// two requests after every byte.
TEST(HostileInput, CoreClosesInTheMiddleOfARequest) {
  const std::string stream =
      request("first", "", "0.1", "/bin/echo one") + request("second", "svc", "0.2", "/bin/true");
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    expect_served_as_modelled(stream.substr(0, cut));
  }
}

}  // namespace
