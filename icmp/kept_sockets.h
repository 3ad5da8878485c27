// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

// The raw sockets of the built-in check, one per family, kept for the
// executor's life: opening a raw socket and attaching its filters costs more
// than a whole check of the local host. Each is opened (close-on-exec, so no
// plugin ever holds it) by the first run that needs its family, gets its
// type filter and its receive filter (the process's identifier and nonce,
// which never change) once, and its receive queue grows when a run needs
// more. What an earlier run left queued is drained before a run's first
// request; the matching rules (the run's sequence block, the target's own
// address, identifier and nonce) keep any late answer from counting anyway.
//
// Plain state in this file's own record: safe in every frame the run's jump
// may cross.

// The family's kept socket for `icmp_id` and `nonce`, opened now when none is
// kept; -1 when it cannot be opened (kept_socket_open_error says why).
int take_kept_socket(int family, uint16_t icmp_id, uint32_t nonce);

// The errno of the family's last failed open; 0 when none failed.
int kept_socket_open_error(int family);

// Sets the family's hop limit (IP_TTL, IPV6_UNICAST_HOPS) to `hops`, unless
// it is set to that already.
void set_kept_socket_hops(int family, int hops);

// Grows the family's receive queue to `bytes` when it was asked for less,
// then drops whatever an earlier run left queued on it.
void prepare_kept_socket(int family, int bytes);

// Closes the family's socket; the next run that needs it opens a new one.
// For a socket that failed in a way no run expects, or that a run bound to
// its source address (a binding cannot be undone).
void drop_kept_socket(int family);

// True when the executor's descriptor limit leaves room for kept sockets
// beside what every request needs (the result file, a plugin's pipes, a
// name lookup's pipe); asked of the kernel once. Below it each run closes
// its sockets at its end.
bool may_keep_sockets();
