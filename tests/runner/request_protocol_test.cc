// The executor driven over pipes as the core drives it: arguments, prompts,
// request lines and the files that come out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "executor_fixture.h"

namespace {

using std::chrono::milliseconds;

TEST(UsageTest, WrongArgumentCountGivesUsageAndStatus1) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"/tmp", "1"}, {"/tmp", "1", "2", "3"}};
  for (const auto& arguments : cases) {
    ExecutorOptions options;
    options.arguments = arguments;
    options.argument0 = "probe-name";
    ExecutorProcess executor(options);
    executor.close_input();
    const auto status = executor.wait_exit(milliseconds(10000));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1) << arguments.size() << " arguments";
    EXPECT_EQ(executor.error_output(),
              "Usage: probe-name CHECKRESULTPATH HOST_CHECK_TIMEOUT SERVICE_CHECK_TIMEOUT\n");
    EXPECT_EQ(executor.output(), "");
  }
}

class RequestProtocolTest : public ExecutorTest {};

TEST_F(RequestProtocolTest, EndOfInputRightAfterPromptExitsZero) {
  auto executor = start();
  ASSERT_TRUE(executor->wait_for_prompts(1, limit_));
  executor->close_input();
  const auto status = executor->wait_exit(limit_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(executor->output(), "*");
  EXPECT_TRUE(list_directory(dir_.path()).empty());
}

TEST_F(RequestProtocolTest, EndOfInputMidRequestDropsIt) {
  for (const std::string partial : {"host1\n", "host1\n\n", "host1\n\n0.1\n", "host1\n\n0.1\n/bin/tr"}) {
    TempDir dir;
    ExecutorOptions options;
    options.arguments = {dir.path(), "0", "0"};
    ExecutorProcess executor(options);
    ASSERT_TRUE(executor.send(partial));
    executor.close_input();
    const auto status = executor.wait_exit(limit_);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // A last line without its line feed is still a complete read: that
    // request runs. Only a missing line drops it.
    const bool complete = partial.find("/bin/tr") != std::string::npos;
    EXPECT_EQ(executor.output(), complete ? "**" : "*") << partial;
    EXPECT_EQ(list_directory(dir.path()).size(), complete ? 2u : 0u) << partial;
  }
}

TEST_F(RequestProtocolTest, RequestsWrittenAtOnceAreServedInOrder) {
  const std::string log = dir_.file("order.log");
  TempDir results;
  std::string requests;
  for (int i = 1; i <= 5; ++i) {
    requests += format_request(host_request("echo " + std::to_string(i) + " >> " + log, "h" + std::to_string(i)));
  }
  ExecutorOptions options;
  options.arguments = {results.path(), "0", "0"};
  ExecutorProcess executor(options);
  ASSERT_TRUE(executor.send(requests));
  executor.close_input();
  const auto status = executor.wait_exit(limit_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(executor.output(), "******");
  EXPECT_EQ(read_file(log), "1\n2\n3\n4\n5\n");
  const auto files = read_result_files(results.path());
  ASSERT_EQ(files.size(), 5u);
  for (const auto& file : files) EXPECT_TRUE(file.has_marker);
}

TEST_F(RequestProtocolTest, PromptComesOnlyAfterResultAndMarker) {
  auto executor = start();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(executor->wait_for_prompts(i, limit_));
    // Every earlier request is complete on disk when its next prompt arrives.
    const auto files = read_result_files(dir_.path());
    ASSERT_EQ(files.size(), static_cast<size_t>(i - 1));
    for (const auto& file : files) EXPECT_TRUE(file.has_marker);
    ASSERT_TRUE(executor->send(format_request(host_request("/bin/true"))));
  }
}

// The exact bytes of a host and a service check's file. Only the process id
// and the time stamps vary, and they are checked for their form.
TEST_F(RequestProtocolTest, HostAndServiceFilesHaveExactContent) {
  const std::string command = test_program("scripted_plugin") + " print:OK\\n exit:1";
  auto executor = start();
  const pid_t pid = executor->pid();
  ASSERT_TRUE(executor->wait_for_prompts(1, limit_));
  ASSERT_TRUE(executor->send("web01\n\n0.250\n" + command + "\n"));
  ASSERT_TRUE(executor->wait_for_prompts(2, limit_));
  const auto host_files = read_result_files(dir_.path());
  ASSERT_TRUE(executor->send("web01\n \n1.5\n" + command + "\n"));
  ASSERT_TRUE(executor->wait_for_prompts(3, limit_));
  executor->close_input();
  ASSERT_TRUE(executor->wait_exit(limit_));

  ASSERT_EQ(host_files.size(), 1u);
  auto files = read_result_files(dir_.path());
  ASSERT_EQ(files.size(), 2u);
  const ResultFile& host = host_files[0];
  const ResultFile& service = files[0].path == host.path ? files[1] : files[0];

  // Replaces the digits of the time stamps, which vary, by a fixed form.
  auto with_times_masked = [](std::string text) {
    for (const std::string key : {"start_time=", "finish_time="}) {
      const auto at = text.find(key);
      if (at == std::string::npos) continue;
      const auto begin = at + key.size();
      const auto end = text.find('\n', begin);
      const std::string stamp = text.substr(begin, end - begin);
      const auto dot = stamp.find('.');
      const bool form = dot != std::string::npos && dot > 0 && stamp.size() - dot == 4 &&
                        stamp.find_first_not_of("0123456789.") == std::string::npos;
      text.replace(begin, end - begin, form ? "S.mmm" : "(bad time stamp " + stamp + ")");
    }
    return text;
  };
  const std::string header = "### Check result created by fastprobe(" + std::to_string(pid) +
                             ")\ncheck_type=0\ncheck_options=0\nscheduled_check=1\n"
                             "reschedule_check=1\n";
  EXPECT_EQ(with_times_masked(host.content),
            "host_name=web01\n" + header +
                "latency=0.250\nstart_time=S.mmm\nfinish_time=S.mmm\nreturn_code=1\n"
                "output=OK\\n\n");
  EXPECT_EQ(with_times_masked(service.content),
            "host_name=web01\nservice_description= \n" + header +
                "latency=1.5\nstart_time=S.mmm\nfinish_time=S.mmm\nreturn_code=1\n"
                "output=OK\\n\n");
  EXPECT_EQ(host.content.find("service_description"), std::string::npos);
  EXPECT_NE(service.content.find("host_name=web01\nservice_description= \n### "), std::string::npos);
  EXPECT_NE(host.content.find("latency=0.250\n"), std::string::npos);
  EXPECT_NE(service.content.find("latency=1.5\n"), std::string::npos);
  EXPECT_LE(std::stod(result_field(host.content, "start_time")),
            std::stod(result_field(host.content, "finish_time")));
}

// Which time-out applies: the host one for a bare line feed, the service one
// for anything else; text that is no number reads as 0 (no time-out).
TEST_F(RequestProtocolTest, TimeOutArgumentsByKindOfCheck) {
  struct Case {
    std::string host_timeout, service_timeout;
    bool host_check;
    std::string expected;
  };
  // A plugin that SIGKILLs itself shows which time-out was in force in the
  // text, without having to wait for it.
  const std::vector<Case> cases = {
      {"7", "9", true, "(Check Timed Out After 7 Seconds)\\n"},
      {"7", "9", false, "(Check Timed Out After 9 Seconds)\\n"},
      {"abc", "9", true, "(Check Timed Out After 0 Seconds)\\n"},
      {" +12xyz", "0", true, "(Check Timed Out After 12 Seconds)\\n"},
      {"0", "-3", false, "(Check Timed Out After -3 Seconds)\\n"},
  };
  const std::string command = test_program("scripted_plugin") + " raise:9";
  for (const auto& c : cases) {
    TempDir dir;
    ExecutorOptions options;
    options.arguments = {dir.path(), c.host_timeout, c.service_timeout};
    ExecutorProcess executor(options);
    ASSERT_TRUE(executor.send(format_request(c.host_check ? host_request(command) : service_request(command))));
    executor.close_input();
    ASSERT_TRUE(executor.wait_exit(limit_));
    const auto files = read_result_files(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(output_of(files[0]), c.expected) << c.host_timeout << "/" << c.service_timeout;
    EXPECT_EQ(return_code_of(files[0]), 3);
  }
}

// A line longer than its buffer is cut, and its rest is the next line.
TEST_F(RequestProtocolTest, OverlongLineIsCutAndItsRestReadOn) {
  const std::string long_host(300, 'h');
  auto executor = start();
  // Read as: host 255 h (no line feed), service the other 45 h with the line
  // feed, latency "0.1\n", command "/bin/true\n".
  ASSERT_TRUE(executor->send(long_host + "\n0.1\n/bin/true\n"));
  executor->close_input();
  ASSERT_TRUE(executor->wait_exit(limit_));
  const auto files = read_result_files(dir_.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].content.substr(0, 10 + 255 + 20 + 46),
            "host_name=" + std::string(255, 'h') + "service_description=" + std::string(45, 'h') + "\n");
  EXPECT_EQ(return_code_of(files[0]), 0);
}

}  // namespace
