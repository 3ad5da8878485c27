// SPDX-License-Identifier: Apache-2.0
#pragma once

// Opens the raw ICMP socket of a run (close-on-exec): -1 when it cannot be
// had. It delivers only the message types a run examines (echo reply,
// destination unreachable, source quench, time exceeded, parameter problem);
// the run narrows that down to its own answers and sizes the queue for them
// (receive_filter.h).
int open_icmp_socket();
