// SPDX-License-Identifier: Apache-2.0
#include "worker/worker_options.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "common/companion_path.h"
#include "common/text_fields.h"

#ifndef FASTPROBE_VERSION
#define FASTPROBE_VERSION "1.0.0"
#endif
#ifndef FASTPROBE_INSTALL_SBINDIR
#define FASTPROBE_INSTALL_SBINDIR "sbin"
#endif
#ifndef FASTPROBE_INSTALL_LIBEXECDIR
#define FASTPROBE_INSTALL_LIBEXECDIR "libexec"
#endif

namespace {

// One source of settings (the file, then the command line). The first list
// value a source gives replaces what came before; later ones add to it.
struct SourceState {
  std::set<std::string> lists_started;
};

// The items of a comma list, blanks around them and empty ones dropped.
std::vector<std::string> split_list(const std::string& value) {
  std::vector<std::string> items;
  for (const std::string_view piece : split_text(value, ',')) {
    const std::string_view item = trim(piece);
    if (!item.empty()) items.emplace_back(item);
  }
  return items;
}

bool parse_flag(const std::string& value, bool* out) {
  if (value.empty() || value == "1" || value == "yes" || value == "on" || value == "true") {
    *out = true;
    return true;
  }
  if (value == "0" || value == "no" || value == "off" || value == "false") {
    *out = false;
    return true;
  }
  return false;
}

// "host:port", "host" (port 4730) or "[v6]:port"; the port must be a number.
bool valid_server(const std::string& server) {
  if (server.empty()) return false;
  const auto colon = server.rfind(':');
  if (colon == std::string::npos || server.back() == ']') return true;
  int port = 0;
  return colon > 0 && parse_integer(server.substr(colon + 1), 1, 65535, &port);
}

// Adds the items of `value` to `list`, replacing the list on the first use
// within this source; `prefix` goes before every item.
void add_to_list(const std::string& name, const std::string& value, const std::string& prefix,
                 std::vector<std::string>* list, SourceState* source) {
  if (source->lists_started.insert(name).second) list->clear();
  for (const auto& item : split_list(value)) list->push_back(prefix + item);
}

bool set_option(const std::string& name, const std::string& value, WorkerOptions* options,
                SourceState* source, std::string* error) {
  auto bad = [&](const std::string& why) {
    *error = "bad value for " + name + ": " + why;
    return false;
  };
  if (name == "server") {
    for (const auto& server : split_list(value)) {
      if (!valid_server(server)) return bad("expected HOST:PORT, got \"" + server + "\"");
    }
    add_to_list(name, value, "", &options->servers, source);
    if (options->servers.empty()) return bad("no server");
  } else if (name == "queue") {
    add_to_list("queue", value, "", &options->queues, source);
  } else if (name == "hostgroup") {
    add_to_list(name, value, "hostgroup_", &options->hostgroup_queues, source);
  } else if (name == "servicegroup") {
    add_to_list(name, value, "servicegroup_", &options->servicegroup_queues, source);
  } else if (name == "key-file") {
    options->key_file = value;
  } else if (name == "executors") {
    if (!parse_integer(value, 1, 1024, &options->executors)) return bad("expected 1 to 1024");
  } else if (name == "executor") {
    options->executor_path = value;
  } else if (name == "result-dir") {
    options->result_dir = value;
  } else if (name == "identity") {
    if (value.empty() || value.find('\n') != std::string::npos) return bad("empty");
    options->identity = value;
  } else if (name == "timeout") {
    if (!parse_integer(value, 1, 86400, &options->default_timeout)) {
      return bad("expected 1 to 86400");
    }
  } else if (name == "log-file") {
    options->log_file = value;
  } else if (name == "syslog") {
    if (!parse_flag(value, &options->use_syslog)) return bad("expected yes or no");
  } else if (name == "debug") {
    if (!parse_flag(value, &options->debug)) return bad("expected yes or no");
  } else if (name == "metrics") {
    if (!value.empty() && value.rfind(':') == std::string::npos) return bad("expected ADDRESS:PORT");
    options->metrics = value;
  } else {
    *error = "unknown setting " + name;
    return false;
  }
  return true;
}

const option kLongOptions[] = {
    {"config", required_argument, nullptr, 'c'},
    {"server", required_argument, nullptr, 's'},
    {"queue", required_argument, nullptr, 'q'},
    {"hostgroup", required_argument, nullptr, 'G'},
    {"servicegroup", required_argument, nullptr, 'S'},
    {"key-file", required_argument, nullptr, 'k'},
    {"executors", required_argument, nullptr, 'n'},
    {"executor", required_argument, nullptr, 'e'},
    {"result-dir", required_argument, nullptr, 'r'},
    {"identity", required_argument, nullptr, 'i'},
    {"timeout", required_argument, nullptr, 't'},
    {"log-file", required_argument, nullptr, 'l'},
    {"syslog", no_argument, nullptr, 'L'},
    {"metrics", required_argument, nullptr, 'M'},
    {"debug", no_argument, nullptr, 'D'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

std::string long_name_of(int short_name) {
  for (const option* entry = kLongOptions; entry->name != nullptr; ++entry) {
    if (entry->val == short_name) return entry->name;
  }
  return "";
}

// The group queues come after the plain ones; a queue named twice is
// served once.
void add_group_queues(WorkerOptions* options) {
  std::vector<std::string> served;
  for (const auto* list :
       {&options->queues, &options->hostgroup_queues, &options->servicegroup_queues}) {
    for (const auto& queue : *list) {
      if (std::find(served.begin(), served.end(), queue) == served.end()) served.push_back(queue);
    }
  }
  options->queues = std::move(served);
}

std::string read_whole_file(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::ostringstream content;
  if (*ok) content << in.rdbuf();
  return content.str();
}

// Installed, PREFIX/sbin/fastprobe-worker runs PREFIX/libexec/fastprobe/
// fastprobe of the same install, wherever that was put; in a build tree, the
// executor built beside it.
std::string default_executor_path() {
  const std::string own_dir = own_program_directory();
  const std::string installed =
      installed_executor_path(own_dir, FASTPROBE_INSTALL_SBINDIR, FASTPROBE_INSTALL_LIBEXECDIR);
  return installed.empty() ? own_dir + "/fastprobe" : installed;
}

}  // namespace

WorkerOptions default_worker_options() {
  WorkerOptions options;
  options.executor_path = default_executor_path();
  options.result_dir = "/tmp/fastprobe-worker." + std::to_string(geteuid());
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  options.identity = std::string("fastprobe-worker@") + (host[0] != '\0' ? host : "localhost");
  return options;
}

bool apply_config_text(const std::string& text, const std::string& origin,
                       WorkerOptions* options, std::string* error) {
  SourceState source;
  int number = 0;
  for (const std::string_view text_line : split_text(text, '\n')) {
    ++number;
    const std::string_view line = trim(text_line);
    if (line.empty() || line[0] == '#') continue;
    const auto equals = line.find('=');
    std::string why;
    if (equals == std::string_view::npos) {
      why = "expected key = value";
    } else if (!set_option(std::string(trim(line.substr(0, equals))),
                           std::string(trim(line.substr(equals + 1))), options, &source, &why)) {
    } else {
      continue;
    }
    *error = origin + ":" + std::to_string(number) + ": " + why;
    return false;
  }
  return true;
}

bool parse_worker_options(int argc, char** argv, WorkerOptions* options, std::string* error) {
  std::vector<std::pair<std::string, std::string>> given;
  optind = 0;  // also resets getopt's state for a second scan
  opterr = 0;
  for (;;) {
    const int found = getopt_long(argc, argv, ":c:s:q:k:n:e:r:i:t:l:hV", kLongOptions, nullptr);
    if (found == -1) break;
    if (found == '?' || found == ':') {
      const std::string what = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                           : std::string(argv[optind - 1]);
      *error = found == '?' ? "unknown option " + what : "option " + what + " needs a value";
      return false;
    }
    if (found == 'h') options->show_help = true;
    else if (found == 'V') options->show_version = true;
    else if (found == 'c') options->config_file = optarg;
    else given.emplace_back(long_name_of(found), optarg != nullptr ? optarg : "");
  }
  if (optind < argc) {
    *error = std::string("unexpected argument ") + argv[optind];
    return false;
  }
  if (!options->config_file.empty()) {
    bool readable = false;
    const std::string text = read_whole_file(options->config_file, &readable);
    if (!readable) {
      *error = "cannot read configuration file " + options->config_file;
      return false;
    }
    if (!apply_config_text(text, options->config_file, options, error)) return false;
  }
  SourceState command_line;
  for (const auto& [name, value] : given) {
    if (!set_option(name, value, options, &command_line, error)) return false;
  }
  add_group_queues(options);
  if (options->queues.empty()) {
    *error = "no queue to serve";
    return false;
  }
  return true;
}

std::string worker_usage() {
  return "Usage: fastprobe-worker [OPTION]...\n"
         "Takes check jobs from gearmand and runs them on local fastprobe executors.\n"
         "\n"
         "  -c, --config FILE        read settings from FILE (key = value lines)\n"
         "  -s, --server HOST:PORT   gearmand server; a comma list or repeated (default\n"
         "                           localhost:4730)\n"
         "  -q, --queue NAME         queue to serve instead of host and service; a comma\n"
         "                           list or repeated\n"
         "      --hostgroup NAME     also serve the queue hostgroup_NAME\n"
         "      --servicegroup NAME  also serve the queue servicegroup_NAME\n"
         "  -k, --key-file FILE      decrypt jobs and encrypt results with the key in FILE\n"
         "  -n, --executors N        checks run at the same time (default 4)\n"
         "  -e, --executor PATH      the fastprobe executor (default the one of this\n"
         "                           install: PREFIX/" FASTPROBE_INSTALL_LIBEXECDIR "/fastprobe/fastprobe)\n"
         "  -r, --result-dir DIR     private directory for result files (default\n"
         "                           /tmp/fastprobe-worker.UID)\n"
         "  -i, --identity TEXT      the source named in results (default\n"
         "                           fastprobe-worker@HOSTNAME)\n"
         "  -t, --timeout SECONDS    time-out of a job that names none (default 60)\n"
         "  -l, --log-file FILE      log to FILE (reopened on SIGHUP) instead of standard error\n"
         "      --syslog             log to syslog instead\n"
         "      --debug              log one line per job: queue, check, return code,\n"
         "                           duration and how it ended\n"
         "      --metrics ADDR:PORT  serve Prometheus metrics at http://ADDR:PORT/metrics\n"
         "                           (numeric address; default: off)\n"
         "  -h, --help               show this text\n"
         "  -V, --version            show the version\n";
}

std::string worker_version_line() { return "fastprobe-worker " FASTPROBE_VERSION; }
