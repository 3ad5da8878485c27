// SPDX-License-Identifier: Apache-2.0
// What fastprobe(8) and the README promise, read from their text and checked
// against the real executor: the time-out arguments the page gives as
// refused are refused with exit status 1, the option message looks as both
// show it, -i ends its wait once every host has answered, and the variables the page says the privileged installs withhold
// never reach a plugin there (and do reach it otherwise).

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "reliability/reliability_support.h"

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string manual_page() { return read_text(std::string(SOURCE_DIR) + "/docs/man/fastprobe.8"); }

// The roff source of one section of the page, up to the next.
std::string page_section(const std::string& name) {
  const std::string page = manual_page();
  const size_t start = page.find("\n.SH " + name + "\n");
  if (start == std::string::npos) return "";
  const size_t end = page.find("\n.SH ", start + 1);
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Words set alone in bold (".B word" or ".BR word ,"), roff escapes undone.
std::vector<std::string> bold_words(const std::string& roff) {
  std::vector<std::string> words;
  static const std::regex kBold(R"(^\.BR? (?:\\%)?(\S+)(?: [,.)]+)?$)");
  std::istringstream lines(roff);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, kBold)) continue;
    std::string word = match[1];
    for (size_t at; (at = word.find("\\-")) != std::string::npos;) word.erase(at, 1);
    words.push_back(word);
  }
  return words;
}

TEST(DocumentedBehaviour, TimeOutsThePageCallsRefusedEndTheExecutorWithStatusOne) {
  // The paragraph on the time-out arguments, up to its first sentence end.
  const std::string arguments = page_section("ARGUMENTS");
  const size_t start = arguments.find("A time-out is written");
  ASSERT_NE(start, std::string::npos) << "the page does not say how time-outs are written";
  const std::string paragraph = arguments.substr(start, arguments.find("is refused", start) - start);
  std::vector<std::string> refused = bold_words(paragraph);
  ASSERT_FALSE(refused.empty()) << "the page gives no refused time-out";
  const std::string exit_status = page_section("EXIT STATUS");
  EXPECT_NE(exit_status.find("time-out argument"), std::string::npos)
      << "EXIT STATUS leaves out the refused time-out:\n" << exit_status;

  TempDir dir;
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    ExecutorOptions options;
    options.arguments = {dir.path(), text, "0"};
    ExecutorProcess executor(options);
    const auto status = executor.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(executor.output(), "");
    EXPECT_NE(executor.error_output().find("Bad HOST_CHECK_TIMEOUT \"" + text + "\""),
              std::string::npos)
        << executor.error_output();
  }
}

// The built-in check's option message, as README and page show it: the whole
// plugin path as the command line writes it, then the scanner's text.
TEST(DocumentedBehaviourRoot, OptionMessageStartsWithThePluginPathAsShown) {
  if (geteuid() != 0) GTEST_SKIP() << "the built-in check needs root for its raw socket";
  struct Shown {
    std::string where;
    std::string path;
    std::string letter;
  };
  std::vector<Shown> shown;
  const std::string readme = read_text(std::string(SOURCE_DIR) + "/README.md");
  std::smatch match;
  if (std::regex_search(readme, match, std::regex("`(/[^`: ]*): invalid option -- '(.)'`"))) {
    shown.push_back({"README", match[1], match[2]});
  }
  const std::string page = page_section("DIAGNOSTICS");
  if (std::regex_search(page, match,
                        std::regex(R"(\.BI "(/[^": ]*): invalid option \\-\\- \\\(aq" (.) \\\(aq)"))) {
    shown.push_back({"fastprobe(8)", match[1], match[2]});
  }
  ASSERT_EQ(shown.size(), 2u) << "README and fastprobe(8) must both show the message with a path";
  for (const Shown& s : shown) {
    SCOPED_TRACE(s.where);
    TempDir results;
    ExecutorOptions options;
    options.arguments = {results.path(), "10", "10"};
    ExecutorProcess executor(options);
    // The path need not exist: the executor answers the line itself.
    ASSERT_TRUE(executor.send(format_request(
        {"host", "", "0", s.path + " -" + s.letter + " -n 1 -i 10 127.0.0.1"})));
    executor.close_input();
    ASSERT_TRUE(executor.wait_exit(std::chrono::seconds(20)).has_value());
    EXPECT_EQ(executor.error_output(), s.path + ": invalid option -- '" + s.letter + "'\n");
  }
}

// -i is the longest wait after a pass, not a pause: with every host
// answering at once, three passes of two hosts with -i 3s (6 s each if it
// were a pause, beyond the check's own 10 s limit) take a moment.
TEST(DocumentedBehaviourRoot, IntervalWaitEndsOnceEveryHostHasAnswered) {
  if (geteuid() != 0) GTEST_SKIP() << "the built-in check needs root for its raw socket";
  TempDir results;
  ExecutorOptions options;
  options.arguments = {results.path(), "10", "10"};
  ExecutorProcess executor(options);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(executor.send(
      format_request({"host", "", "0", "/nonexistent/check_icmp -n 3 -i 3s 127.0.0.1 127.0.0.2"})));
  executor.close_input();
  ASSERT_TRUE(executor.wait_exit(std::chrono::seconds(30)).has_value());
  const auto spent = std::chrono::steady_clock::now() - start;
  const std::vector<ParsedResult> found = marked_results(results.path());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].return_code, 0) << found[0].output;
  EXPECT_EQ(found[0].output.rfind("OK - 127.0.0.1: rta ", 0), 0u) << found[0].output;
  EXPECT_LT(spent, std::chrono::seconds(3));
}

// Started by an unprivileged user: a set-user-id root copy and a copy with
// the raw-socket capability withhold every variable the page names; a copy
// without privilege passes them all on, as it does any other variable.
TEST(DocumentedBehaviourRoot, VariablesThePageSaysPrivilegedInstallsRemoveNeverReachPlugins) {
  if (geteuid() != 0) GTEST_SKIP() << "installing privileged executors and changing users needs root";
  std::vector<std::string> removed;
  for (const std::string& word : bold_words(page_section("ENVIRONMENT"))) {
    if (std::regex_match(word, std::regex("[A-Z][A-Z0-9_]*"))) removed.push_back(word);
  }
  ASSERT_FALSE(removed.empty()) << "fastprobe(8) names no variable that is removed";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  if (!honours_setuid(dir.path())) {
    GTEST_SKIP() << dir.path() << " is on a nosuid file system; set TMPDIR to one without";
  }
  struct Install {
    std::string name;
    mode_t mode;
    bool capability;
    bool withholds;
  };
  const std::vector<Install> installs = {
      {"setuid", 04755, false, true},
      {"capability", 0755, true, true},
      {"none", 0755, false, false},
  };
  std::vector<std::string> environment = {"FASTPROBE_TEST_KEPT=1"};
  // An empty LD_PRELOAD, so the unprivileged copy loads nothing extra.
  for (const std::string& name : removed) {
    environment.push_back(name + "=" + (name == "LD_PRELOAD" ? "" : "/nonexistent/" + name));
  }
  for (const Install& install : installs) {
    SCOPED_TRACE(install.name);
    const std::string copy = dir.file("fastprobe-" + install.name);
    std::filesystem::copy_file(FASTPROBE_BINARY, copy);
    ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(copy.c_str(), install.mode), 0);
    if (install.capability &&
        std::system(("/usr/sbin/setcap cap_net_raw=ep " + copy + " 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "setcap failed: no libcap2-bin, or the file system of " << dir.path()
                   << " keeps no capabilities";
    }
    const std::string results = dir.file("results-" + install.name);
    ASSERT_EQ(mkdir(results.c_str(), 0777), 0);
    ASSERT_EQ(chmod(results.c_str(), 0777), 0);
    ExecutorOptions options;
    options.program = copy;
    options.launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    options.arguments = {results, "10", "10"};
    options.environment = environment;
    ExecutorProcess executor(options);
    ASSERT_TRUE(executor.send(format_request({"env", "", "0", "/usr/bin/env"})));
    executor.close_input();
    ASSERT_TRUE(executor.wait_exit(std::chrono::seconds(20)).has_value());
    const std::vector<ParsedResult> found = marked_results(results);
    ASSERT_EQ(found.size(), 1u);
    const std::string plugin_environment = "\n" + found[0].output;
    EXPECT_NE(plugin_environment.find("\nFASTPROBE_TEST_KEPT=1\n"), std::string::npos)
        << plugin_environment;
    for (const std::string& name : removed) {
      EXPECT_EQ(plugin_environment.find("\n" + name + "=") == std::string::npos, install.withholds)
          << name << " in:" << plugin_environment;
    }
  }
}

}  // namespace
