// SPDX-License-Identifier: Apache-2.0
// What a plugin's run turns into: return code and output text in the result
// file, for exits, signals, commands that cannot run, output sizes, words
// and the choice between shell and direct execution.
#include <gtest/gtest.h>

#include "support/executor_fixture.h"

namespace {

std::string scripted(const std::string& actions) {
  return test_program("scripted_plugin") + " " + actions;
}

struct OutcomeCase {
  std::string name;
  std::string command_line;
  int return_code;
  std::string output;  // escaped, as the file holds it
};

// Runs every case as a host check named after it, all in one executor, and
// checks each result file, found by its host line, against its case.
class PluginOutcomeTest : public ExecutorTest {
 protected:
  void expect_outcomes(const std::vector<OutcomeCase>& cases) { expect_outcomes_with(cases, {}); }
  void expect_outcomes_with(const std::vector<OutcomeCase>& cases, const ExecutorOptions& options);
};

void PluginOutcomeTest::expect_outcomes_with(const std::vector<OutcomeCase>& cases,
                                             const ExecutorOptions& options) {
  std::vector<RequestLines> requests;
  for (const auto& c : cases) requests.push_back(host_request(c.command_line, c.name));
  const auto files = run_checks(requests, "0", "0", options);
  ASSERT_EQ(files.size(), cases.size());
  for (const auto& c : cases) {
    const ResultFile* found = nullptr;
    for (const auto& file : files) {
      if (result_field(file.content, "host_name") == c.name) found = &file;
    }
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(return_code_of(*found), c.return_code) << c.name;
    EXPECT_EQ(output_of(*found), c.output) << c.name;
  }
}

TEST_F(PluginOutcomeTest, ExitStatusAndOutputMapping) {
  const std::vector<OutcomeCase> cases = {
      {"one line, exit 0", scripted("print:fine\\n"), 0, "fine\\n"},
      {"exit 2, no output", scripted("exit:2"), 2, "(No output returned from plugin)\\n"},
      {"leading line feed counts as empty", scripted("print:\\nmore\\n"), 0,
       "(No output returned from plugin)\\n"},
      {"exit 255 passed on", scripted("print:x exit:255"), 255, "x"},
      {"segmentation fault", scripted("raise:11"), 3, "(Check Plugin Died With Signal 11)\\n"},
      {"abort", scripted("print:partial raise:6"), 3, "(Check Plugin Died With Signal 6)\\n"},
      {"SIGKILL from elsewhere, no time-out", scripted("raise:9"), 3,
       "(Check Timed Out After 0 Seconds)\\n"},
      {"SIGTERM", scripted("raise:15"), 3, "(Check Plugin Died With Signal 15)\\n"},
      {"missing program", "/nonexistent/plugin -w 1", 127, "(No output returned from plugin)\\n"},
      {"not executable", "/etc/hostname", 127, "(No output returned from plugin)\\n"},
      {"shell killed by a signal", "kill -SEGV $$", 127, "(No output returned from plugin)\\n"},
      {"shell's own exit status", "exit 42", 42, "(No output returned from plugin)\\n"},
      {"only a line feed is no command", "", 3, "(No command given)\\n"},
      {"stderr joins stdout in order", "echo out; echo err >&2; echo out2", 0,
       "out\\nerr\\nout2\\n"},
      {"carriage return and tab kept", "printf 'a\\rb\\tc'", 0, "a\rb\tc"},
      {"backslash and line feeds escaped", "printf 'a\\nb\\\\c\\n'", 0, "a\\nb\\\\c\\n"},
  };
  expect_outcomes(cases);
}

TEST_F(PluginOutcomeTest, ShellCommandNotFoundKeepsShellMessage) {
  const auto file = run_check(host_request("no_such_command_anywhere --flag"));
  EXPECT_EQ(return_code_of(file), 127);
  EXPECT_NE(output_of(file).find("no_such_command_anywhere"), std::string::npos) << output_of(file);
  EXPECT_NE(output_of(file).find("not found"), std::string::npos) << output_of(file);
}

TEST_F(PluginOutcomeTest, OutputIsCappedAt16383Bytes) {
  std::string pattern;
  for (int n = 0; n < 16384; ++n) pattern += static_cast<char>('a' + n % 26);
  struct Case {
    long bytes;
    int return_code;
    std::string output;
  };
  const std::vector<Case> cases = {
      {16382, 0, pattern.substr(0, 16382)},
      {16383, 0, pattern.substr(0, 16383)},
      {16384, 0, pattern.substr(0, 16383)},
      // A long listing and then its state: the state is what counts.
      {200000, 2, pattern.substr(0, 16383)},
      // Far beyond the pipe's room: the rest is read and dropped, so the
      // plugin ends as it meant to.
      {1000000, 0, pattern.substr(0, 16383)},
  };
  std::vector<RequestLines> requests;
  for (const auto& c : cases) {
    requests.push_back(host_request(
        scripted("fill:" + std::to_string(c.bytes) + " exit:" + std::to_string(c.return_code)),
        std::to_string(c.bytes)));
  }
  const auto files = run_checks(requests);
  ASSERT_EQ(files.size(), cases.size());
  for (const auto& c : cases) {
    for (const auto& file : files) {
      if (result_field(file.content, "host_name") != std::to_string(c.bytes)) continue;
      EXPECT_EQ(return_code_of(file), c.return_code) << c.bytes;
      EXPECT_EQ(output_of(file), c.output) << c.bytes;
    }
  }
}

TEST_F(PluginOutcomeTest, DirectExecutionWords) {
  const std::string program = test_program("echo_args");
  struct Case {
    std::string name;
    std::string command_line;
    std::string output;
  };
  // Every word a line can hold arrives: 140 words with the thresholds last,
  // and the longest line (1022 bytes) of one-byte words.
  auto words_seen = [&program](const std::vector<std::string>& words) {
    std::string text = "argc=" + std::to_string(words.size() + 1) + "\\n[" + program + "]\\n";
    for (const auto& word : words) text += "[" + word + "]\\n";
    return text;
  };
  std::vector<std::string> many;
  for (int i = 1; i <= 136; ++i) many.push_back("w" + std::to_string(i));
  for (const char* word : {"-w", "10", "-c", "20"}) many.push_back(word);
  std::vector<std::string> densest;
  while (program.size() + 2 * (densest.size() + 1) <= 1022) {
    densest.push_back(std::string(1, static_cast<char>('a' + densest.size() % 26)));
  }
  auto line_of = [&program](const std::vector<std::string>& words) {
    std::string line = program;
    for (const auto& word : words) line += " " + word;
    return line;
  };
  ASSERT_GE(line_of(densest).size(), 1021u);
  ASSERT_LE(line_of(densest).size(), 1022u);
  const std::vector<Case> cases = {
      {"tabs and blanks", program + "\t a  \t b\r\x0b\x0c" "c  ",
       "argc=4\\n[" + program + "]\\n[a]\\n[b]\\n[c]\\n"},
      {"140 words, thresholds last", line_of(many), words_seen(many)},
      {"the longest line of one-byte words", line_of(densest), words_seen(densest)},
      {"ordinary characters", program + " $HOME * & ( ) ` \\",
       "argc=8\\n[" + program + "]\\n[$HOME]\\n[*]\\n[&]\\n[(]\\n[)]\\n[`]\\n[\\\\]\\n"},
  };
  std::vector<OutcomeCase> outcomes;  // every one of them exits 0
  for (const auto& c : cases) outcomes.push_back({c.name, c.command_line, 0, c.output});
  expect_outcomes(outcomes);
}

// Shell or direct, seen from the plugin: the shell removes quotes and obeys
// ; | > <, direct execution hands every character over as it stands.
TEST_F(PluginOutcomeTest, ShellOrDirectDecisionTable) {
  const std::string program = test_program("echo_args");
  struct Case {
    std::string name;
    std::string command_line;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"absolute path, plain words: direct", program + " a$b", "argc=2\\n[" + program + "]\\n[a$b]\\n"},
      {"double quote: shell", program + " \"q r\"", "argc=2\\n[" + program + "]\\n[q r]\\n"},
      {"single quote: shell", program + " 'q r'", "argc=2\\n[" + program + "]\\n[q r]\\n"},
      {"semicolon: shell", program + " a;echo b", "argc=2\\n[" + program + "]\\n[a]\\nb\\n"},
      {"vertical bar: shell", program + " a b|wc -l", "4\\n"},
      {"greater-than: shell", program + " a>/dev/null; echo done", "done\\n"},
      {"less-than: shell", program + " a </dev/null", "argc=2\\n[" + program + "]\\n[a]\\n"},
      {"leading blank: shell", " " + program + " $((1+2))", "argc=2\\n[" + program + "]\\n[3]\\n"},
      {"no path: shell", "echo $((2*3))", "6\\n"},
  };
  std::vector<OutcomeCase> outcomes;  // every one of them exits 0
  for (const auto& c : cases) outcomes.push_back({c.name, c.command_line, 0, c.output});
  expect_outcomes(outcomes);
}

// The plugin's process, seen from the inside.
TEST_F(PluginOutcomeTest, PluginStartsClean) {
  const auto file = run_check(
      host_request(scripted("stdin group stack fds status:SigBlk status:SigIgn")));
  EXPECT_EQ(return_code_of(file), 0);
  EXPECT_EQ(output_of(file),
            "stdin bytes=0 eof\\nleader\\nstack 33554432 33554432\\nfds: 0 1 2\\n"
            "SigBlk:\t0000000000000000\\nSigIgn:\t0000000000000000\\n");
}

// The same through the shell: no descriptor of the executor reaches it, and
// it starts with no blocked signal.
TEST_F(PluginOutcomeTest, ShellPluginStartsClean) {
  const auto file = run_check(host_request(
      "ls /proc/self/fd | tr '\\n' ' '; grep -E '^SigBlk' /proc/self/status | tr '\\n' ' '"));
  EXPECT_EQ(return_code_of(file), 0);
  // ls lists its own directory descriptor (3) as well.
  EXPECT_EQ(output_of(file),
            "0 1 2 3 SigBlk:\t0000000000000000 ");
}

// Descriptors the executor's caller left open without close-on-exec reach no
// plugin, direct or through the shell.
TEST_F(PluginOutcomeTest, InheritedDescriptorsNeverReachAPlugin) {
  ExecutorOptions options;
  options.launcher = {test_program("inheriting_launcher"), "fd=5", "fd=9", "fd=200", "--"};
  expect_outcomes_with(
      {{"direct", scripted("fds"), 0, "fds: 0 1 2\\n"},
       // ls lists its own directory descriptor (3) as well.
       {"shell", "ls /proc/self/fd | tr '\\n' ' '", 0, "0 1 2 3 "},
       // The executor, the shell's parent, does hold them.
       {"executor", "ls /proc/$PPID/fd | grep -xE '5|9|200' | sort -n | tr '\\n' ' '", 0, "5 9 200 "}},
      options);
}

// A caller that ignores SIGXFSZ (as the executor may itself), SIGHUP (nohup)
// and SIGUSR2 and blocks some signals: the plugin gets SIGXFSZ at its default
// and an empty mask; the ignored signals the executor never touches stay
// ignored, as inherited.
TEST_F(PluginOutcomeTest, InheritedSignalStateIsNotPassedOn) {
  ExecutorOptions options;
  options.launcher = {test_program("inheriting_launcher"),
                      "ignore=" + std::to_string(SIGXFSZ),
                      "ignore=" + std::to_string(SIGHUP),
                      "ignore=" + std::to_string(SIGUSR2),
                      "block=" + std::to_string(SIGXFSZ),
                      "block=" + std::to_string(SIGUSR1),
                      "--"};
  // SIGHUP is bit 0, SIGUSR2 bit 11; SIGXFSZ (bit 24) is not among them.
  const std::string expected = "SigBlk:\t0000000000000000\\nSigIgn:\t0000000000000801\\n";
  expect_outcomes_with({{"direct", scripted("status:SigBlk status:SigIgn"), 0, expected},
                        {"shell", "grep -E '^Sig(Blk|Ign)' /proc/self/status", 0, expected}},
                       options);
}

}  // namespace
