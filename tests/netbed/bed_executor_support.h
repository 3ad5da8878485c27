// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "netbed/net_bed_support.h"
#include "support/executor_process.h"
#include "support/result_files.h"
#include "support/temp_dir.h"

// build/fastprobe running in a bed's client namespace, driven the way the
// core drives it: one request after each prompt, results taken up by their
// markers. It gets SIGKILL when the test process dies, like the bed itself.
class BedExecutor {
 public:
  struct Options {
    std::string host_timeout = "5";
    std::string service_timeout = "5";
    bool unprivileged = false;  // real and effective user and group 65534
    // Words run before the executor inside the client namespace, each program
    // exec'ing the next (unshare, env, a shell that mounts, ...).
    std::vector<std::string> wrapper = {};
    // "NAME=value" entries added to the executor's environment.
    std::vector<std::string> environment = {};
  };

  BedExecutor(const NetBed& bed, const Options& options);

  // The path that makes a command line take the built-in path; no file
  // exists there, so as a plugin it cannot run.
  std::string check_icmp() const { return dir_.path() + "/plugins/check_icmp"; }

  // Waits for the prompt, sends a host check request with `command_line`.
  // False when no prompt came within the limit.
  bool send_host_check(const std::string& command_line);
  // Waits for the next result file and its marker; false on time-out.
  bool next_result(ResultFile& result, std::chrono::milliseconds limit);
  // send_host_check and next_result in one.
  bool check(const std::string& command_line, ResultFile& result,
             std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

  ExecutorProcess& process() { return *process_; }
  const std::string& result_dir() const { return dir_.path(); }
  size_t results_seen() const { return seen_.size(); }

 private:
  TempDir dir_;
  std::unique_ptr<ExecutorProcess> process_;
  size_t prompts_expected_ = 1;
  std::set<std::string> seen_;  // result files already handed out
};

// The result file's output, unescaped ("\n" and "\\" back to their bytes).
std::string unescaped_output(const ResultFile& result);
// Its return code; -1000 when the file does not read as a result file.
int return_code(const ResultFile& result);
// Milliseconds from start_time to finish_time in the result file.
long long check_duration_ms(const ResultFile& result);

// The plugin output of one built-in run, cut into its parts. `lines` counts
// the line feeds, so a doubled report shows.
struct IcmpReport {
  std::string state;                   // text before " - "
  std::vector<std::string> summaries;  // between " - " and "|", cut at " :: "
  std::string perfdata;                // after "|", without the final line feed
  int lines = 0;
  int bars = 0;  // count of "|"
};
IcmpReport parse_icmp_report(const std::string& output);

// True when `text` matches `pattern`, in which '#' stands for exactly one
// decimal digit and '*' for one or more; every other character is literal.
bool matches_shape(const std::string& text, const std::string& pattern);

// The packet loss of a summary "NAME: rta R, lost N%"; -1 when absent.
long summary_loss(const std::string& summary);
// The round-trip average of a summary in milliseconds; -1 when absent.
double summary_rta_ms(const std::string& summary);
