// SPDX-License-Identifier: Apache-2.0
#pragma once

// Opens the raw ICMPv6 socket of a run (close-on-exec): -1 when it cannot be
// had. It delivers only echo replies and the four error types a run
// examines (destination unreachable, packet too big, time exceeded,
// parameter problem): never neighbour discovery, router advertisements or
// the run's own requests to a local target. The kernel computes the
// checksum of every message sent on it.
int open_icmp6_socket();
