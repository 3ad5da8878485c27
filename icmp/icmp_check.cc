// SPDX-License-Identifier: Apache-2.0
#include "icmp/icmp_check.h"

#include <linux/capability.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/capabilities.h"
#include "common/own_pid.h"
#include "common/split_command_line.h"
#include "icmp/icmp_options.h"
#include "icmp/icmp_run.h"
#include "icmp/probe_schedule.h"
#include "icmp/probe_target.h"

namespace {

struct CommandLine {
  int argc;
  char** argv;
};

void run_body(void* context) {
  const CommandLine* command = static_cast<const CommandLine*>(context);
  prepare_icmp_run(command->argc, command->argv);
  run_probes(command->argc);
}

}  // namespace

bool names_check_icmp_program(const char* command_line) {
  static constexpr char kProgram[] = "/check_icmp";
  constexpr size_t kProgramLength = sizeof kProgram - 1;
  const char* word = command_line;
  while (is_white_space(*word)) ++word;
  size_t length = 0;
  while (word[length] != '\0' && !is_white_space(word[length])) ++length;
  return length >= kProgramLength &&
         std::memcmp(word + length - kProgramLength, kProgram, kProgramLength) == 0;
}

namespace {

// What the kernel says once per process and never changes for it: the
// executor never changes its effective user or its effective capabilities
// (only its file-system user, for a moment, and its inheritable sets, at
// start-up). -1 until asked; a forked child asks afresh.
int raw_socket_privilege = -1;

void forget_in_child() { raw_socket_privilege = -1; }

void forget_on_fork() {
  static bool registered = false;
  if (!registered) registered = pthread_atfork(nullptr, nullptr, forget_in_child) == 0;
}

}  // namespace

bool may_open_raw_sockets() {
  if (raw_socket_privilege < 0) {
    forget_on_fork();
    raw_socket_privilege = geteuid() == 0 || has_effective_capability(CAP_NET_RAW);
  }
  return raw_socket_privilege == 1;
}

bool takes_builtin_path(const char* command_line) {
  // The command first, for every request: only a line that names the
  // program takes the built-in path, and only while the process may open raw
  // sockets.
  return names_check_icmp_program(command_line) && may_open_raw_sockets();
}

uint16_t icmp_identifier(pid_t pid) { return static_cast<uint16_t>(pid & 0xffff); }

void prepare_icmp_run(int argc, char** argv) {
  // Without it getopt permutes, so hosts and options mix in any order; it
  // stays removed for everything the executor starts later.
  unsetenv("POSIXLY_CORRECT");

  icmp_run.icmp_id = icmp_identifier(own_pid());

  // Every argument could be a host; noted now, added once -t is known.
  icmp_run.host_texts = static_cast<const char**>(std::calloc(argc > 0 ? argc : 1, sizeof(char*)));
  if (icmp_run.host_texts == nullptr) append_output(1, "calloc(%d, %d) failed for the host list", argc,
                                                    static_cast<int>(sizeof(char*)));
  const int first_host = read_icmp_options(argc, argv);
  for (int index = first_host; index < argc; ++index) note_host(argv[index]);
  add_noted_hosts();
  if (icmp_run.target_count == 0) append_output(1, "No hosts to check");
}

int builtin_icmp_check(int argc, char** argv, char* output_buffer, uint32_t capacity) {
  return builtin_icmp_check_on_socket(argc, argv, output_buffer, capacity, USE_KEPT_SOCKETS,
                                      USE_KEPT_SOCKETS);
}

int builtin_icmp_check_on_socket(int argc, char** argv, char* output_buffer, uint32_t capacity,
                                 int sock, int sock6) {
  CommandLine command{argc, argv};
  return run_icmp(output_buffer, capacity, sock, run_body, &command, sock6);
}
