// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

// Everything the worker is told at start-up, by its command line and its
// optional configuration file. Never holds the key itself: only the path of
// the file that holds it.
struct WorkerOptions {
  std::vector<std::string> servers{"localhost:4730"};  // "host:port" each
  // The queues served: after parse_worker_options, `queues` (the default
  // host and service, or what --queue named instead) followed by the group
  // queues, which add to it.
  std::vector<std::string> queues{"host", "service"};
  std::vector<std::string> hostgroup_queues;     // "hostgroup_NAME" each
  std::vector<std::string> servicegroup_queues;  // "servicegroup_NAME" each
  std::string key_file;  // empty: jobs and results travel unencrypted
  int executors = 4;     // checks that run at the same time
  std::string executor_path;
  std::string result_dir;
  std::string identity;  // the `source` of every result
  int default_timeout = 60;  // seconds, for a job that names none
  std::string log_file;      // empty: standard error
  bool use_syslog = false;
  bool debug = false;    // one log line per job
  std::string metrics;  // ADDRESS:PORT of the metrics endpoint; empty: off
  std::string config_file;
  bool show_help = false;
  bool show_version = false;
};

// The fixed defaults that depend on the machine: executor path, result
// directory and identity.
WorkerOptions default_worker_options();

// Reads the command line (getopt_long) and the configuration file it names
// (--config), over `options`. Values on the command line win over those of
// the file; a list given on the command line replaces the file's list.
// Returns false with `error` set on any unknown option, malformed value or
// unreadable file, or when no queue is left to serve.
bool parse_worker_options(int argc, char** argv, WorkerOptions* options, std::string* error);

// Reads "key = value" lines ('#' starts a comment line) of a configuration
// text into `options`; `origin` names the text in errors.
bool apply_config_text(const std::string& text, const std::string& origin,
                       WorkerOptions* options, std::string* error);

// The usage text for --help.
std::string worker_usage();

// "fastprobe-worker 1.0.0".
std::string worker_version_line();
