// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <arpa/inet.h>

#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

#include "icmp/icmp_run.h"

// Outcome of one run driven through run_icmp, with the raw buffer.
struct RunResult {
  int code;
  std::string output;  // the text up to its NUL
  std::string buffer;  // every byte of the buffer and of a guard area behind it
};

inline constexpr uint32_t kExecutorCapacity = 16384;

inline constexpr size_t kGuardBytes = 8;

// Runs `body` as a built-in run into a fresh buffer of `capacity` bytes plus
// a guard area, all filled with 'X' first, so bytes written past the text
// show.
RunResult run_body(RunBody body, void* context, int sock = -1,
                    uint32_t capacity = kExecutorCapacity);

// A target as the schedule and the collector would leave it for the report.
struct TargetSetup {
  const char* name;
  const char* address;
  uint32_t sent = 0;
  uint32_t received = 0;
  uint64_t rtt_sum = 0;
  double rtmax = 0;
  double rtmin = DBL_MAX;
  bool given_up = false;
  uint8_t error_type = 0;
  uint8_t error_code = 0;
  const char* error_sender = "0.0.0.0";
};

// The run as the report finds it.
struct ReportScene {
  std::vector<TargetSetup> targets;
  int32_t min_hosts_alive = -1;
  Threshold warn{40, 200000};
  Threshold crit{80, 500000};
};

// Adds the scene's targets and counters, then calls evaluate_and_report(0).
void report_scene_body(void* scene);

// Runs the report for `scene`.
RunResult report(const ReportScene& scene);

// What the collector would have tallied for the run's last target, and a
// target it gave up on an error (counted as the collector counts it).
void tally_last_target(uint32_t sent, uint32_t received, uint64_t rtt_sum, double rtmax,
                       double rtmin);
ProbeTarget* give_up_last_target(uint8_t error_type, uint8_t error_code);
