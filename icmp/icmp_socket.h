#pragma once

// Opens the raw ICMP socket of a run (close-on-exec): -1 when it cannot be
// had. Its queue holds a whole burst of replies, and it delivers only the
// message types a run examines (echo reply, destination unreachable, source
// quench, time exceeded, parameter problem).
int open_icmp_socket();
