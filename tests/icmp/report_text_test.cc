// SPDX-License-Identifier: Apache-2.0
// The report writes its text without printf. Its numbers must read exactly as
// printf's "%.3f" reads them, and its whole text byte for byte as the report
// wrote it when it was made of printf pieces: that report is kept below as
// the reference and both run on many run records.
#include "icmp/report_text.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/state_names.h"
#include "icmp/dotted_address.h"
#include "icmp/icmp6_error_text.h"
#include "icmp/icmp_run.h"
#include "icmp/ipv6_address.h"
#include "icmp/report.h"
#include "run_support.h"

namespace {

std::string printf_fixed3(double value) {
  char text[512];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

std::string fixed3(double value) {
  char text[FIXED3_TEXT_SIZE];
  const size_t length = format_fixed3(value, text);
  EXPECT_EQ(length, std::char_traits<char>::length(text));
  return text;
}

TEST(Fixed3, ReadsAsPrintfAtEveryRoundingBoundary) {
  const double cases[] = {
      0, 0.0004, 0.0005, 0.0006, 0.0015, 0.0025,
      // Exact binary ties: even thousandths stay, odd ones go up.
      0.0625, 0.1875, 0.3125, 1.0625, 2.4375, 1023.9375, 0.03125, 0.09375,
      // Round trips as the report divides them: 62.5 us, 1.5 us, x.xxx5 ms.
      62.5 / 1000, 1.5 / 1000, 2.5 / 1000, 100.5 / 1000, 1234.5 / 1000, 999999.5 / 1000,
      0.9995, 0.9994999999999999, 9.9995, 99.9995, 999.9995, 4294967.295, 4294967295.0 / 1000,
      // Limits as the report divides them.
      200000 / 1000.0, 500000 / 1000.0, 255000000 / 1000.0, 4294967295 / 1000.0,
      // Single precision round trips, as rtmax and rtmin go.
      static_cast<float>(16777217.0) / 1000, static_cast<float>(123456789.0) / 1000,
      std::numeric_limits<double>::denorm_min(), DBL_MIN, 1e-300,
      9007199254740992.0 / 1000 - 1, 9007199254740992.0 / 1000,
      // Through snprintf: outside the exact range.
      -0.0004, -1.5, 1e20, DBL_MAX, std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN()};
  for (const double value : cases) {
    char exact[64];
    std::snprintf(exact, sizeof exact, "%.17g", value);
    const std::string expected = printf_fixed3(value).substr(0, FIXED3_TEXT_SIZE - 1);
    EXPECT_EQ(fixed3(value), expected) << exact;
  }
}

TEST(Fixed3, ReadsAsPrintfOverManyValues) {
  std::mt19937_64 random(20261218);
  for (int i = 0; i < 200000; ++i) {
    double value = 0;
    switch (i % 4) {
      case 0:  // round trips in microseconds over 1 to 20 replies, in milliseconds
        value = static_cast<double>(random() % 100000000) / static_cast<double>(1 + random() % 20) / 1000;
        break;
      case 1:  // near a half thousandth
        value = (static_cast<double>(random() % 10000000) + 0.5) / 1000 +
                (static_cast<double>(random() % 3) - 1) * 1e-12;
        break;
      case 2:  // any bits in range
        value = std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 90));
        break;
      default:  // single precision
        value = static_cast<float>(static_cast<double>(random() % 4294967296)) / 1000.0;
    }
    ASSERT_EQ(fixed3(value), printf_fixed3(value)) << value;
  }
}

// The report as it was made of printf pieces, for the same judged run.
void former_report_text(int state) {
  append_output(0, "%s - ", state_name(state));
  for (const ProbeTarget* target = icmp_run.target_head; target != nullptr; target = target->next) {
    if (target != icmp_run.target_head) append_output(0, " :: ");
    if (target->received > 0) {
      append_output(0, "%s: rta %0.3fms, lost %u%%", target->name, target->rta / 1000,
                    static_cast<unsigned>(target->pl));
    } else if (target->flags & TARGET_GIVEN_UP && is_ipv6_target(target)) {
      append_output(0, "%s: %s @ %s. rta nan, lost %d%%", target->name,
                    icmp6_error_text(target->error_type, target->error_code),
                    ipv6_text(target->error_sender6).text, 100);
    } else if (target->flags & TARGET_GIVEN_UP) {
      append_output(0, "%s: %s @ %s. rta nan, lost %d%%", target->name,
                    icmp_error_text(target->error_type, target->error_code),
                    dotted_address(target->error_sender).text, 100);
    } else {
      append_output(0, "%s: rta nan, lost 100%%", target->name);
    }
  }
  append_output(0, "|");
  for (const ProbeTarget* target = icmp_run.target_head; target != nullptr; target = target->next) {
    const char* label = icmp_run.target_count > 1 ? target->name : "";
    const double rtmax = static_cast<float>(target->rtmax);
    const double rtmin = target->rtmin < DBL_MAX ? static_cast<float>(target->rtmin) : 0.0;
    append_output(0,
                  "%srta=%0.3fms;%0.3f;%0.3f;0; %spl=%u%%;%u;%u;; %srtmax=%0.3fms;;;; "
                  "%srtmin=%0.3fms;;;; ",
                  label, target->rta / 1000, icmp_run.warn.rta / 1000.0, icmp_run.crit.rta / 1000.0,
                  label, static_cast<unsigned>(target->pl), static_cast<unsigned>(icmp_run.warn.pl),
                  static_cast<unsigned>(icmp_run.crit.pl), label, rtmax / 1000, label,
                  rtmin / 1000);
  }
  append_output(0, "\n");
}

constexpr int kMostTargets = 12;

// One target of a run record, plain data: the run's bodies read it from
// inside the run, where a jump may leave their frames.
struct TargetRecord {
  bool ipv6;
  char name[64];
  uint32_t sent;
  uint32_t received;
  uint64_t rtt_sum;
  double rtmax;
  double rtmin;
  bool given_up;
  uint8_t error_type;
  uint8_t error_code;
  uint8_t sender_byte;
};

struct RunRecord {
  TargetRecord targets[kMostTargets];
  int target_count;
  Threshold warn;
  Threshold crit;
  int32_t min_hosts_alive;
  uint32_t capacity;
  bool former;  // the reference report instead of evaluate_and_report
};

RunRecord record;

void add_record_targets() {
  icmp_run.warn = record.warn;
  icmp_run.crit = record.crit;
  icmp_run.min_hosts_alive = record.min_hosts_alive;
  for (int i = 0; i < record.target_count; ++i) {
    const TargetRecord& setup = record.targets[i];
    char address[64];
    if (setup.ipv6) {
      std::snprintf(address, sizeof address, "2001:db8::%x", i + 1);
      in6_addr address6{};
      inet_pton(AF_INET6, address, &address6);
      if (add_target_ip6(setup.name, address6) != 0) continue;
    } else {
      std::snprintf(address, sizeof address, "198.51.100.%d", i + 1);
      if (add_target_ip(setup.name, inet_addr(address)) != 0) continue;
    }
    tally_last_target(setup.sent, setup.received, setup.rtt_sum, setup.rtmax, setup.rtmin);
    if (setup.given_up) {
      ProbeTarget* target = give_up_last_target(setup.error_type, setup.error_code);
      std::snprintf(address, sizeof address, setup.ipv6 ? "2001:db8:ff::%x" : "203.0.113.%d",
                    setup.sender_byte);
      if (setup.ipv6) {
        inet_pton(AF_INET6, address, &target->error_sender6);
      } else {
        target->error_sender = inet_addr(address);
      }
    }
  }
}

void report_record(void*) {
  add_record_targets();
  if (!record.former) evaluate_and_report(0);
  former_report_text(judge_run());
  icmp_run.return_code = icmp_run.overall_state;
  end_run();
}

uint64_t pick_rtt_sum(std::mt19937& random, uint32_t received) {
  switch (random() % 5) {
    case 0:  // exact ties in milliseconds: odd multiples of 62.5 us
      return received % 2 == 0 ? uint64_t{received} / 2 * 125 * (2 * (random() % 40) + 1)
                               : uint64_t{received} * 1000;
    case 1:  // half microseconds
      return uint64_t{received} * (random() % 1000000) + received / 2;
    case 2:  // up to the largest round trip
      return uint64_t{received} * (random() % 4294967296);
    default:
      return random() % (uint64_t{received} * 2000000 + 1);
  }
}

TargetRecord make_target(std::mt19937& random, int index) {
  TargetRecord target{};
  target.ipv6 = random() % 3 == 0;
  if (random() % 5 == 0) {
    std::snprintf(target.name, sizeof target.name, "host-%d.with.a.rather.long.name.example", index);
  } else if (target.ipv6) {
    std::snprintf(target.name, sizeof target.name, "2001:db8::%x", index + 1);
  } else {
    std::snprintf(target.name, sizeof target.name, "198.51.100.%d", index + 1);
  }
  target.sent = random() % 21;
  const uint32_t answered_most = target.sent + 2;  // duplicates may pass the requests
  target.received = random() % 3 == 0 ? 0 : random() % (answered_most + 1);
  if (target.received > 0) {
    target.rtt_sum = pick_rtt_sum(random, target.received);
    const double mean = static_cast<double>(target.rtt_sum) / target.received;
    target.rtmax = mean + static_cast<double>(random() % 20000000);
    target.rtmin = mean * static_cast<double>(random() % 1000) / 1000;
  } else {
    target.rtmax = 0;
    target.rtmin = DBL_MAX;
    target.given_up = random() % 2 == 0;
    if (target.given_up) {
      static const uint8_t kTypes[] = {3, 11, 12, 4};
      static const uint8_t kTypes6[] = {1, 2, 3, 4};
      target.error_type = target.ipv6 ? kTypes6[random() % 4] : kTypes[random() % 4];
      target.error_code = static_cast<uint8_t>(random() % 18);
      target.sender_byte = static_cast<uint8_t>(1 + random() % 254);
    }
  }
  return target;
}

RunRecord make_record(std::mt19937& random) {
  RunRecord made{};
  made.target_count = 1 + static_cast<int>(random() % kMostTargets);
  for (int i = 0; i < made.target_count; ++i) made.targets[i] = make_target(random, i);
  made.warn = Threshold{static_cast<uint8_t>(random() % 101), static_cast<uint32_t>(random() % 700000)};
  made.crit = Threshold{static_cast<uint8_t>(random() % 101), static_cast<uint32_t>(random() % 1000000)};
  if (random() % 4 == 0) {  // a limit the round trips meet exactly
    const TargetRecord& first = made.targets[0];
    if (first.received > 0) made.warn.rta = static_cast<uint32_t>(first.rtt_sum / first.received);
  }
  if (random() % 8 == 0) made.crit.rta = 255000000;
  made.min_hosts_alive = static_cast<int32_t>(random() % 6) - 1;
  const uint32_t kCapacities[] = {0, 1, 2, 3, 7, 40, 100, 257};
  made.capacity = random() % 8 == 0 ? kCapacities[random() % 8] : kExecutorCapacity;
  return made;
}

std::string describe(const RunRecord& run) {
  std::string text = "capacity " + std::to_string(run.capacity) + ", alive " +
                     std::to_string(run.min_hosts_alive) + ", warn " + std::to_string(run.warn.rta) +
                     "/" + std::to_string(run.warn.pl) + ", crit " + std::to_string(run.crit.rta) +
                     "/" + std::to_string(run.crit.pl) + ":";
  for (int i = 0; i < run.target_count; ++i) {
    const TargetRecord& t = run.targets[i];
    text += " [" + std::string(t.name) + " sent " + std::to_string(t.sent) + " received " +
            std::to_string(t.received) + " sum " + std::to_string(t.rtt_sum) +
            (t.given_up ? " given up " + std::to_string(t.error_type) + "/" + std::to_string(t.error_code)
                        : "") +
            "]";
  }
  return text;
}

// OK, WARNING and CRITICAL runs, lost and given-up targets of both families,
// duplicates, several targets or one, limits met exactly, rounding ties,
// buffers too small for the report: the same bytes, in the buffer and its
// guard, and the same return code.
TEST(EvaluateAndReport, WritesWhatThePrintfReportWrote) {
  std::mt19937 random(20261218);
  int states_seen[4] = {};
  for (int i = 0; i < 3000; ++i) {
    const RunRecord made = make_record(random);
    record = made;
    record.former = true;
    const RunResult former = run_body(report_record, nullptr, -1, made.capacity);
    record.former = false;
    const RunResult written = run_body(report_record, nullptr, -1, made.capacity);
    ASSERT_EQ(written.output, former.output) << describe(made);
    // Nothing written past the text either, guard included.
    ASSERT_TRUE(written.buffer == former.buffer) << describe(made);
    ASSERT_EQ(written.code, former.code) << describe(made);
    ++states_seen[former.code];
  }
  // The records reach every state a report gives.
  for (int state = STATE_OK; state <= STATE_CRITICAL; ++state) {
    EXPECT_GT(states_seen[state], 20) << state_name(state);
  }
}

}  // namespace
