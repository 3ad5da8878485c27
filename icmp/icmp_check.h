// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <cstdint>

// True when the command's first word (the program, after any leading white
// space) ends in "/check_icmp". Wrappers that merely mention it (ssh, sudo,
// echo) do not.
bool names_check_icmp_program(const char* command_line);

// True when the process may open raw ICMP sockets: effective user root, or
// CAP_NET_RAW in its effective capability set. Asked of the kernel once per
// process (neither changes in the executor).
bool may_open_raw_sockets();

// True when a request takes the built-in path: its command names the
// check_icmp program and the process may open raw sockets; decided for every
// request.
bool takes_builtin_path(const char* command_line);

// Runs the built-in ICMP check on a split command line (argv[0] is the plugin
// path; argv[argc] is null). Leaves NUL-terminated plugin output at the start
// of `output_buffer` and returns 0 OK, 1 WARNING, 2 CRITICAL or 3 UNKNOWN.
// The executor's signal dispositions and mask are in force again, and no
// alarm of the run is pending, when it returns. It probes on the executor's
// kept raw sockets (kept_sockets.h).
int builtin_icmp_check(int argc, char** argv, char* output_buffer, uint32_t capacity);

// The same check on sockets the caller opened (and the run takes over and
// closes): `sock` for IPv4, `sock6` for IPv6; -1 stands for a raw socket that
// could not be opened, so such a run can never send to that family.
// USE_KEPT_SOCKETS for both is builtin_icmp_check.
int builtin_icmp_check_on_socket(int argc, char** argv, char* output_buffer, uint32_t capacity,
                                 int sock, int sock6 = -1);

// The ICMP identifier of every request of a run: the process id modulo 65536.
uint16_t icmp_identifier(pid_t pid);

// The part of a run before probing, inside a run: removes POSIXLY_CORRECT for
// good, sets the identifier and the option defaults, reads the options, adds
// the host arguments as targets and ends the run with "No hosts to check"
// when there is none. builtin_icmp_check's body is this plus run_probes.
void prepare_icmp_run(int argc, char** argv);
