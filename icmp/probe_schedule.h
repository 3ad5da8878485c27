// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

// Microseconds after the run's start at which the schedule stops waiting:
// crit_rta + targets * (target_interval + packets * (packet_interval + crit_rta)),
// in unsigned 64-bit arithmetic.
uint64_t probe_deadline(uint32_t crit_rta, uint16_t target_count, uint32_t target_interval,
                        uint16_t packets, uint32_t packet_interval);

// Probes every target of the run and ends it with the report. `argc` is the
// entry's argument count (the target table gets argc - 1 slots).
[[noreturn]] void run_probes(int argc);
