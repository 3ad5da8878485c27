// SPDX-License-Identifier: Apache-2.0
#include "worker/check_job.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "worker/base64.h"
#include "worker/payload_codec.h"

namespace {

constexpr int kDefaultTimeout = 60;

const std::string kServiceJob =
    "type=service\n"
    "result_queue=check_results\n"
    "host_name=web01\n"
    "service_description=HTTP\n"
    "start_time=1700000000.250000\n"
    "next_check=1700000300.000000\n"
    "core_time=1700000000.750000\n"
    "timeout=30\n"
    "command_line=/usr/lib/plugins/check_http -H web01 -u /a=b\n"
    "\n";

const std::string kHostJob =
    "type=host\n"
    "host_name=web01\n"
    "start_time=1700000000.000000\n"
    "core_time=1700000000.100000\n"
    "command_line=/usr/lib/plugins/check_icmp -H 127.0.0.1\n";

TEST(CheckJob, ReadsEveryFieldOfAServiceJob) {
  CheckJob job;
  std::string error;
  ASSERT_TRUE(decode_check_job(encode_payload(kServiceJob, nullptr), nullptr, kDefaultTimeout,
                               &job, &error))
      << error;
  EXPECT_EQ(job.type, "service");
  EXPECT_FALSE(is_host_job(job));
  EXPECT_EQ(job.result_queue, "check_results");
  EXPECT_EQ(job.host_name, "web01");
  EXPECT_EQ(job.service_description, "HTTP");
  EXPECT_EQ(job.start_time_text, "1700000000.250000");
  EXPECT_EQ(job.next_check_text, "1700000300.000000");
  EXPECT_EQ(job.core_time_text, "1700000000.750000");
  EXPECT_DOUBLE_EQ(job.start_time, 1700000000.25);
  EXPECT_DOUBLE_EQ(job.next_check, 1700000300.0);
  EXPECT_DOUBLE_EQ(job.core_time, 1700000000.75);
  EXPECT_EQ(job.timeout, 30);
  // Everything after the first '=' is the value.
  EXPECT_EQ(job.command_line, "/usr/lib/plugins/check_http -H web01 -u /a=b");
}

TEST(CheckJob, FillsTheDefaultsOfAHostJob) {
  CheckJob job;
  std::string error;
  ASSERT_TRUE(parse_check_job_text(kHostJob, kDefaultTimeout, &job, &error)) << error;
  EXPECT_TRUE(is_host_job(job));
  EXPECT_EQ(job.result_queue, "check_results");
  EXPECT_EQ(job.service_description, "");
  EXPECT_EQ(job.next_check_text, "");
  EXPECT_EQ(job.next_check, 0);
  EXPECT_EQ(job.timeout, kDefaultTimeout);
}

TEST(CheckJob, DecodesWithTheKeyTheJobWasEncryptedWith) {
  const JobKey key("should_be_changed");
  CheckJob job;
  std::string error;
  ASSERT_TRUE(decode_check_job(encode_payload(kServiceJob, &key), &key, kDefaultTimeout, &job,
                               &error))
      << error;
  EXPECT_EQ(job.service_description, "HTTP");
  // Wrapped base64, as the sending side may write it.
  std::string wrapped = encode_payload(kServiceJob, &key);
  for (size_t at = 76; at < wrapped.size(); at += 77) wrapped.insert(at, "\n");
  ASSERT_TRUE(decode_check_job(wrapped, &key, kDefaultTimeout, &job, &error)) << error;
  EXPECT_EQ(job.host_name, "web01");
}

struct Refusal {
  const char* name;
  std::string payload;
  bool keyed;  // decoded with the test key
  std::string error;
};

std::string with_line(const std::string& job, const std::string& line) { return line + "\n" + job; }

std::string without_key(const std::string& job, const std::string& key) {
  std::string text = job;
  const size_t at = text.find(key + "=");
  text.erase(at, text.find('\n', at) - at + 1);
  return text;
}

std::string plain(const std::string& text) { return base64_encode(text); }

TEST(CheckJob, RefusesBrokenAndHostileJobsWithAClearError) {
  const JobKey right("should_be_changed");
  const JobKey wrong("another key");
  const std::string huge(1 << 20, 'x');
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 37) & 0xff));
  const Refusal cases[] = {
      {"not base64", "%%%", false, "not base64"},
      {"plain to a keyed worker", plain(kServiceJob), true, "16-byte blocks"},
      {"wrong key", base64_encode(encrypt_job_text(wrong, kServiceJob)), true, "wrong key?"},
      {"keyed to a plain worker", encode_payload(kServiceJob, &right), false, "no type"},
      {"empty", "", false, "no type"},
      {"no type", plain(without_key(kServiceJob, "type")), false, "no type"},
      {"other type", plain("type=eventhandler\n" + without_key(kServiceJob, "type")), false,
       "neither host nor service"},
      {"no host", plain(without_key(kServiceJob, "host_name")), false, "no host_name"},
      {"no service", plain(without_key(kServiceJob, "service_description")), false,
       "no service_description"},
      {"no command", plain(without_key(kServiceJob, "command_line")), false, "no command_line"},
      {"command after the empty line", plain("\n" + kServiceJob), false, "no type"},
      {"host too long", plain(with_line(without_key(kHostJob, "host_name"),
                                        "host_name=" + std::string(255, 'h'))),
       false, "host_name is longer than 254"},
      {"service too long", plain(with_line(without_key(kServiceJob, "service_description"),
                                           "service_description=" + std::string(511, 's'))),
       false, "service_description is longer than 510"},
      {"command too long", plain(with_line(without_key(kServiceJob, "command_line"),
                                           "command_line=" + std::string(1023, 'c'))),
       false, "command_line is longer than 1022"},
      {"huge command", plain(with_line(without_key(kServiceJob, "command_line"),
                                       "command_line=" + huge)),
       false, "command_line is longer"},
      {"NUL in host", plain(with_line(without_key(kServiceJob, "host_name"),
                                      std::string("host_name=we\0b", 14))),
       false, "host_name is longer than 254 bytes or holds a control character"},
      {"CR in host", plain(with_line(without_key(kServiceJob, "host_name"), "host_name=web\r")),
       false, "host_name is longer than 254 bytes or holds a control character"},
      {"escape in host",
       plain(with_line(without_key(kServiceJob, "host_name"), "host_name=\x1b[2Jweb")), false,
       "host_name is longer than 254 bytes or holds a control character"},
      {"tab in service",
       plain(with_line(without_key(kServiceJob, "service_description"),
                       "service_description=di\tsk")),
       false, "service_description is longer than 510 bytes or holds a control character"},
      {"DEL in service",
       plain(with_line(without_key(kServiceJob, "service_description"),
                       "service_description=disk\x7f")),
       false, "service_description is longer than 510 bytes or holds a control character"},
      {"negative timeout", plain(with_line(without_key(kServiceJob, "timeout"), "timeout=-1")),
       false, "timeout is not a whole number"},
      {"fractional timeout", plain(with_line(without_key(kServiceJob, "timeout"), "timeout=2.5")),
       false, "timeout is not a whole number"},
      {"overflowing timeout",
       plain(with_line(without_key(kServiceJob, "timeout"), "timeout=99999999999")), false,
       "timeout is not a whole number"},
      {"time that is no number",
       plain(with_line(without_key(kServiceJob, "start_time"), "start_time=soon")), false,
       "start_time is not a time"},
      {"many lines", plain(std::string(100000, 'a') + "=\n" + [] {
         std::string lines;
         for (int i = 0; i < 1000; ++i) lines += "x=y\n";
         return lines;
       }()),
       false, "more than 64 lines"},
      {"binary", plain(binary), false, ""},
      {"binary keyed", base64_encode(binary.substr(0, 4096)), true, ""},
  };
  for (const Refusal& c : cases) {
    CheckJob job;
    std::string error;
    EXPECT_FALSE(decode_check_job(c.payload, c.keyed ? &right : nullptr, kDefaultTimeout, &job,
                                  &error))
        << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.name << ": " << error;
  }
}

// What another worker might read (another key, encrypted or not) against a
// job text this worker reads and refuses.
TEST(CheckJob, TellsForeignPayloadsFromRefusedJobTexts) {
  const JobKey right("should_be_changed");
  const JobKey wrong("another key");
  const std::vector<std::tuple<std::string, std::string, bool, bool>> cases = {
      {"not base64", "%%%", false, true},
      {"plain to a keyed worker", plain(kServiceJob), true, true},
      {"wrong key", base64_encode(encrypt_job_text(wrong, kServiceJob)), true, true},
      {"keyed to a plain worker", encode_payload(kServiceJob, &right), false, true},
      {"empty", "", false, true},
      {"no type line", plain(without_key(kServiceJob, "type")), false, true},
      {"other type", plain("type=eventhandler\n" + without_key(kServiceJob, "type")), false,
       false},
      {"type not first", plain(without_key(kServiceJob, "host_name") + "type=service\n"), false,
       false},
      {"CR in host", plain(with_line(without_key(kServiceJob, "host_name"), "host_name=w\r")),
       false, false},
  };
  for (const auto& [name, payload, keyed, unreadable] : cases) {
    CheckJob job;
    std::string error;
    bool found = !unreadable;
    EXPECT_FALSE(decode_check_job(payload, keyed ? &right : nullptr, kDefaultTimeout, &job,
                                  &error, &found))
        << name;
    EXPECT_EQ(found, unreadable) << name;
  }
}

TEST(CheckJob, ResultQueuesThatAreJobQueues) {
  const std::vector<std::string> served = {"host", "service", "checks_dmz"};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"check_results", false},  {"results_dmz", false},     {"hostgroup", false},
      {"host", true},            {"service", true},          {"hostgroup_web", true},
      {"servicegroup_disk", true}, {"checks_dmz", true},     {"hosts", false},
      {"Host", false},
  };
  for (const auto& [queue, job_queue] : cases) {
    EXPECT_EQ(is_job_queue(queue, served), job_queue) << queue;
  }
  EXPECT_FALSE(is_job_queue("checks_dmz", {}));
}

TEST(CheckJob, TakesValuesAtTheirLimits) {
  const std::string text = "type=service\nhost_name=" + std::string(kMaxHostNameLength, 'h') +
                           "\nservice_description=" +
                           std::string(kMaxServiceDescriptionLength, 's') +
                           "\ncommand_line=" + std::string(kMaxCommandLineLength, 'c') +
                           "\ntimeout=0\nunknown_key=ignored\nno equals sign\n";
  CheckJob job;
  std::string error;
  ASSERT_TRUE(parse_check_job_text(text, 7, &job, &error)) << error;
  EXPECT_EQ(job.host_name.size(), 254u);
  EXPECT_EQ(job.service_description.size(), 510u);
  EXPECT_EQ(job.command_line.size(), 1022u);
  EXPECT_EQ(job.timeout, 7);
  // Names in UTF-8 and with blanks are names, not control characters.
  ASSERT_TRUE(parse_check_job_text(
      "type=service\nhost_name=w\xc3\xa9" "b 01\nservice_description=Disk \xe2\x82\xac\n"
      "command_line=/bin/true\n",
      7, &job, &error))
      << error;
}

}  // namespace
