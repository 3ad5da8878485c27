// SPDX-License-Identifier: Apache-2.0
#include "worker/worker_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

struct Parsed {
  bool ok = false;
  WorkerOptions options;
  std::string error;
};

Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "fastprobe-worker");
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  Parsed parsed;
  parsed.options = default_worker_options();
  parsed.ok = parse_worker_options(static_cast<int>(words.size()), argv.data(), &parsed.options,
                                   &parsed.error);
  return parsed;
}

using List = std::vector<std::string>;

TEST(WorkerOptionsTest, DefaultsServeHostAndServiceQueuesOfTheLocalServer) {
  const Parsed parsed = parse({});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.options.servers, List{"localhost:4730"});
  EXPECT_EQ(parsed.options.queues, (List{"host", "service"}));
  EXPECT_EQ(parsed.options.executors, 4);
  EXPECT_EQ(parsed.options.key_file, "");
  EXPECT_EQ(parsed.options.identity.rfind("fastprobe-worker@", 0), 0u);
  // Outside an installed layout (this test program), the executor beside it.
  EXPECT_EQ(parsed.options.executor_path.substr(parsed.options.executor_path.size() - 10),
            "/fastprobe");
}

TEST(WorkerOptionsTest, CommandLineValues) {
  const Parsed parsed = parse({"-s", "a:1,b:2", "--server=c:3", "--queue", "host",
                               "--hostgroup", "web,db", "--servicegroup=disk", "-k", "/k",
                               "-n", "12", "-e", "/x/fastprobe", "-r", "/r", "-i", "me",
                               "-t", "30", "-l", "/log", "--syslog", "--debug"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const WorkerOptions& options = parsed.options;
  EXPECT_EQ(options.servers, (List{"a:1", "b:2", "c:3"}));
  EXPECT_EQ(options.queues, (List{"host", "hostgroup_web", "hostgroup_db", "servicegroup_disk"}));
  EXPECT_EQ(options.key_file, "/k");
  EXPECT_EQ(options.executors, 12);
  EXPECT_EQ(options.executor_path, "/x/fastprobe");
  EXPECT_EQ(options.result_dir, "/r");
  EXPECT_EQ(options.identity, "me");
  EXPECT_EQ(options.default_timeout, 30);
  EXPECT_EQ(options.log_file, "/log");
  EXPECT_TRUE(options.use_syslog);
  EXPECT_TRUE(options.debug);
}

TEST(WorkerOptionsTest, GroupQueuesAddToTheDefaultQueues) {
  TempDir dir;
  std::ofstream(dir.file("groups.conf")) << "hostgroup = dmz\nservicegroup = web\n";
  std::ofstream(dir.file("only-groups.conf")) << "queue = hostgroup_dmz\nhostgroup = dmz\n";
  const std::string groups = dir.file("groups.conf");
  const std::string only_groups = dir.file("only-groups.conf");
  const std::vector<std::pair<List, List>> cases = {
      {{"--hostgroup", "dmz"}, {"host", "service", "hostgroup_dmz"}},
      {{"--servicegroup", "web", "--hostgroup", "dmz,db"},
       {"host", "service", "hostgroup_dmz", "hostgroup_db", "servicegroup_web"}},
      {{"--hostgroup", "dmz", "--hostgroup", "dmz"}, {"host", "service", "hostgroup_dmz"}},
      {{"-c", groups}, {"host", "service", "hostgroup_dmz", "servicegroup_web"}},
      // The command line's list of a kind replaces the file's list of it.
      {{"-c", groups, "--hostgroup", "db"}, {"host", "service", "hostgroup_db", "servicegroup_web"}},
      // --queue replaces the default queues: the way to serve groups alone.
      {{"--queue", "hostgroup_dmz"}, {"hostgroup_dmz"}},
      {{"-c", only_groups}, {"hostgroup_dmz"}},
      {{"--queue", "service", "--servicegroup", "web"}, {"service", "servicegroup_web"}},
  };
  for (const auto& [words, queues] : cases) {
    const Parsed parsed = parse(words);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.queues, queues) << testing::PrintToString(words);
  }
}

TEST(WorkerOptionsTest, RefusedCommandLines) {
  const std::vector<std::pair<List, std::string>> cases = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"-n"}, "needs a value"},
      {{"-n", "0"}, "executors"},
      {{"-n", "12x"}, "executors"},
      {{"-n", "99999"}, "executors"},
      {{"-s", "host:port"}, "HOST:PORT"},
      {{"-s", "host:0"}, "HOST:PORT"},
      {{"-t", "-1"}, "timeout"},
      {{"--syslog=maybe"}, "unknown option"},
      {{"stray"}, "unexpected argument stray"},
      {{"-c", "/nonexistent/worker.conf"}, "cannot read configuration file"},
  };
  for (const auto& [words, expected] : cases) {
    const Parsed parsed = parse(words);
    EXPECT_FALSE(parsed.ok) << words[0];
    EXPECT_NE(parsed.error.find(expected), std::string::npos) << words[0] << ": " << parsed.error;
  }
}

TEST(WorkerOptionsTest, ConfigurationFileUnderTheCommandLine) {
  TempDir dir;
  std::ofstream(dir.file("worker.conf"))
      << "# a comment\n\n  server = g1:4730, g2:4731\nqueue=host\nservicegroup = web\n"
         "key-file = /etc/key\nexecutors = 8\nidentity = from-file\nsyslog = yes\ndebug = yes\n";
  const Parsed parsed = parse({"--config", dir.file("worker.conf"), "-s", "cli:1", "-n", "3"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.options.servers, List{"cli:1"});  // the command line's list replaces the file's
  EXPECT_EQ(parsed.options.queues, (List{"host", "servicegroup_web"}));
  EXPECT_EQ(parsed.options.key_file, "/etc/key");
  EXPECT_EQ(parsed.options.executors, 3);
  EXPECT_EQ(parsed.options.identity, "from-file");
  EXPECT_TRUE(parsed.options.use_syslog);
  EXPECT_TRUE(parsed.options.debug);
}

TEST(WorkerOptionsTest, RefusedConfigurationLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no equals sign\n", "conf:1: expected key = value"},
      {"# fine\ncolour = blue\n", "conf:2: unknown setting colour"},
      {"executors = many\n", "conf:1: bad value for executors"},
      {"syslog = perhaps\n", "conf:1: bad value for syslog"},
      {"debug = loud\n", "conf:1: bad value for debug"},
      // The key itself never goes into the configuration, only its file.
      {"key = secret\n", "conf:1: unknown setting key"},
  };
  for (const auto& [text, expected] : cases) {
    WorkerOptions options = default_worker_options();
    std::string error;
    EXPECT_FALSE(apply_config_text(text, "conf", &options, &error)) << text;
    EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
  }
}

TEST(WorkerOptionsTest, VersionAndHelp) {
  EXPECT_TRUE(parse({"--version"}).options.show_version);
  EXPECT_TRUE(parse({"-h"}).options.show_help);
  EXPECT_EQ(worker_version_line().rfind("fastprobe-worker ", 0), 0u);
}

}  // namespace
