// SPDX-License-Identifier: Apache-2.0
#include "common/time_stamp.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct ElapsedCase {
  TimeStamp from;
  TimeStamp to;
  uint32_t expected;
};

TEST(ElapsedUs, Table) {
  const ElapsedCase cases[] = {
      {{100, 250}, {100, 250}, 0},                 // equal stamps
      {{100, 0}, {101, 500}, 1000500},             // plain difference
      {{100, 900000}, {101, 100000}, 200000},      // microseconds borrow
      {{101, 0}, {100, 999999}, 0},                // `to` seconds before `from`
      {{100, 600}, {100, 500}, 0},                 // same second, `to` earlier
      {{-1, 0}, {1, 0}, 2000000},                  // seconds compared as signed
      {{1, 0}, {-1, 0}, 0},                        // ... also when `to` is negative
      {{0, 0}, {4294, 967295}, 4294967295u},       // largest count that fits
      {{0, 0}, {4294, 967296}, 0},                 // wraps modulo 2^32
      {{0, 0}, {5000, 0}, 705032704u},             // 5e9 modulo 2^32
      {{INT32_MIN, 0}, {INT32_MAX, 0}, 4293967296u},  // (2^32 - 1) * 10^6 modulo 2^32
  };
  for (const ElapsedCase& c : cases) {
    EXPECT_EQ(elapsed_us(c.from, c.to), c.expected)
        << "from " << c.from.sec << "." << c.from.usec << " to " << c.to.sec << "." << c.to.usec;
  }
}

TEST(ElapsedUs, UntilNowCountsFromThePastAndIsZeroForTheFuture) {
  TimeStamp now{};
  ASSERT_EQ(read_time_stamp(&now), 0);
  EXPECT_GE(now.usec, 0);
  EXPECT_LT(now.usec, 1000000);

  const TimeStamp one_second_ago{now.sec - 1, now.usec};
  const uint32_t since = elapsed_us_until_now(one_second_ago);
  EXPECT_GE(since, 1000000u);
  EXPECT_LT(since, 60000000u);

  const TimeStamp in_a_minute{now.sec + 60, now.usec};
  EXPECT_EQ(elapsed_us_until_now(in_a_minute), 0u);
}

}  // namespace
