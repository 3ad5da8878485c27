// SPDX-License-Identifier: Apache-2.0
#include "netbed/bed_executor_support.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "protocol/result_file_format.h"

namespace {

constexpr uid_t kNobody = 65534;

std::vector<std::string> launcher_for(const NetBed& bed, const BedExecutor::Options& options) {
  std::vector<std::string> words = {find_system_program("nsenter"),
                                    "--net=" + bed.netns_path(BedHost::client)};
  std::string setpriv = find_system_program("setpriv");
  if (options.unprivileged) {
    words.insert(words.end(), {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  words.insert(words.end(), options.wrapper.begin(), options.wrapper.end());
  // Set last, after any change of identity (which would clear it).
  words.insert(words.end(), {setpriv, "--pdeathsig", "KILL"});
  return words;
}

// The record of `result`; an empty one (return code -1000, no output, no
// duration) when it does not read as a result file.
ResultFileRecord record_of(const ResultFile& result) {
  ResultFileRecord record;
  std::string error;
  if (!parse_result_file(result.content, &record, &error)) {
    record = ResultFileRecord{};
    record.return_code = -1000;
  }
  return record;
}

}  // namespace

BedExecutor::BedExecutor(const NetBed& bed, const Options& options) {
  if (options.unprivileged) {
    (void)!chown(dir_.path().c_str(), kNobody, kNobody);
  }
  ExecutorOptions executor;
  executor.arguments = {dir_.path(), options.host_timeout, options.service_timeout};
  executor.launcher = launcher_for(bed, options);
  executor.environment = options.environment;
  process_ = std::make_unique<ExecutorProcess>(executor);
}

bool BedExecutor::send_host_check(const std::string& command_line) {
  if (!process_->wait_for_prompts(prompts_expected_, std::chrono::milliseconds(10000))) {
    return false;
  }
  ++prompts_expected_;
  return process_->send(format_request({"netbed-host", "", "0.000", command_line}));
}

bool BedExecutor::next_result(ResultFile& result, std::chrono::milliseconds limit) {
  if (!wait_for_markers(dir_.path(), seen_.size() + 1, limit)) return false;
  for (ResultFile& file : read_result_files(dir_.path())) {
    if (file.has_marker && seen_.insert(file.path).second) {
      result = file;
      return true;
    }
  }
  return false;
}

bool BedExecutor::check(const std::string& command_line, ResultFile& result,
                        std::chrono::milliseconds limit) {
  return send_host_check(command_line) && next_result(result, limit);
}

std::string unescaped_output(const ResultFile& result) { return record_of(result).output; }

int return_code(const ResultFile& result) { return record_of(result).return_code; }

long long check_duration_ms(const ResultFile& result) {
  const ResultFileRecord record = record_of(result);
  return std::llround((record.finish_time - record.start_time) * 1000);
}

IcmpReport parse_icmp_report(const std::string& output) {
  IcmpReport report;
  for (char c : output) {
    report.lines += c == '\n';
    report.bars += c == '|';
  }
  size_t dash = output.find(" - ");
  size_t bar = output.find('|');
  if (dash == std::string::npos || bar == std::string::npos || bar < dash) return report;
  report.state = output.substr(0, dash);
  std::string body = output.substr(dash + 3, bar - dash - 3);
  for (size_t start = 0;;) {
    size_t cut = body.find(" :: ", start);
    report.summaries.push_back(body.substr(start, cut - start));
    if (cut == std::string::npos) break;
    start = cut + 4;
  }
  report.perfdata = output.substr(bar + 1);
  if (!report.perfdata.empty() && report.perfdata.back() == '\n') report.perfdata.pop_back();
  return report;
}

bool matches_shape(const std::string& text, const std::string& pattern) {
  size_t t = 0;
  for (char p : pattern) {
    auto digit = [&] { return t < text.size() && text[t] >= '0' && text[t] <= '9'; };
    if (p == '#') {
      if (!digit()) return false;
      ++t;
    } else if (p == '*') {
      if (!digit()) return false;
      while (digit()) ++t;
    } else {
      if (t >= text.size() || text[t] != p) return false;
      ++t;
    }
  }
  return t == text.size();
}

long summary_loss(const std::string& summary) {
  size_t at = summary.rfind(", lost ");
  return at == std::string::npos ? -1 : std::strtol(summary.c_str() + at + 7, nullptr, 10);
}

double summary_rta_ms(const std::string& summary) {
  size_t at = summary.find(": rta ");
  if (at == std::string::npos || summary.compare(at + 6, 3, "nan") == 0) return -1;
  return std::strtod(summary.c_str() + at + 6, nullptr);
}
