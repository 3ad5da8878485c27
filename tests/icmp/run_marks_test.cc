// SPDX-License-Identifier: Apache-2.0
#include "icmp/run_marks.h"

#include <gtest/gtest.h>

#include <set>

#include "icmp/icmp_run.h"

namespace {

TEST(RunMarks, SequenceNumbersMapBackToTargetAndPacket) {
  struct Case {
    uint16_t base;
    uint16_t sequence;
    bool inside;
    uint16_t index;
    uint16_t packet;
  } cases[] = {
      {0, 0, true, 0, 0},
      {0, 19, true, 0, 19},
      {0, 20, true, 1, 0},
      {40, 39, true, 3275, 19},  // the last block of the space, before the run's first
      {65500, 65519, true, 0, 19},
      {65500, 0, true, 1, 0},  // a run's blocks wrap to the start of the space
      {0, 65520, false, 0, 0},  // above every block
      {0, 65535, false, 0, 0},
  };
  for (const Case& c : cases) {
    uint16_t index = 9999;
    uint16_t packet = 9999;
    ASSERT_EQ(locate_sequence(c.base, c.sequence, &index, &packet), c.inside) << c.base << " " << c.sequence;
    if (!c.inside) continue;
    EXPECT_EQ(index, c.index) << c.base << " " << c.sequence;
    EXPECT_EQ(packet, c.packet) << c.base << " " << c.sequence;
    EXPECT_EQ(static_cast<uint16_t>(block_start(c.base, index) + packet), c.sequence);
  }
}

TEST(RunMarks, RunsGoOnFromBlockToBlockUnderTheProcesssNonce) {
  // Three runs of 7 targets: each starts where the one before ended, so no
  // sequence number of one run belongs to the next.
  std::set<uint32_t> nonces;
  take_run_marks(7);
  uint16_t base = icmp_run.sequence_base;
  nonces.insert(icmp_run.nonce);
  for (int run = 0; run < 2; ++run) {
    take_run_marks(7);
    EXPECT_EQ(icmp_run.sequence_base, block_start(base, 7));
    EXPECT_EQ(icmp_run.sequence_base % SEQUENCE_BLOCK, 0);
    base = icmp_run.sequence_base;
    nonces.insert(icmp_run.nonce);
  }
  EXPECT_EQ(nonces.size(), 1u);
}

}  // namespace
