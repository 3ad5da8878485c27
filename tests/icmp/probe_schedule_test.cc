// SPDX-License-Identifier: Apache-2.0
#include "icmp/probe_schedule.h"

#include <gtest/gtest.h>

namespace {

TEST(ProbeDeadline, Examples) {
  struct Case {
    uint32_t crit_rta;
    uint16_t targets;
    uint32_t target_interval;
    uint16_t packets;
    uint32_t packet_interval;
    uint64_t deadline;
  } cases[] = {
      {500000, 1, 0, 5, 80000, 3400000},
      {500000, 3, 0, 5, 80000, 9200000},
      {500000, 4, 0, 5, 80000, 12100000},
      // -n 0: only the critical limit and the target pauses remain.
      {500000, 2, 3000, 0, 80000, 506000},
      // Formed in 64 bits: no 32-bit wrap anywhere.
      {255000000, 127, 4294967295u, 20, 4294967295u, 12102632775765ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe_deadline(c.crit_rta, c.targets, c.target_interval, c.packets, c.packet_interval),
              c.deadline)
        << c.targets << " targets, " << c.packets << " packets";
  }
}

}  // namespace
