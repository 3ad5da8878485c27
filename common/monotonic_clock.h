// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

// Microseconds on CLOCK_MONOTONIC: every interval of a run (round trips,
// waits, deadlines) is measured on it, so a step of the wall clock cannot
// stretch or shrink one. 0 when the clock cannot be read.
uint64_t monotonic_us();
