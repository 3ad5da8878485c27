#include "icmp/icmp_check.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "icmp/icmp_options.h"
#include "icmp/icmp_run.h"
#include "icmp/probe_schedule.h"
#include "icmp/probe_target.h"

namespace {

// With -i 0 -I 0 up to 20 requests to each of up to 126 targets leave before
// the first reply is read, and probing the local host the socket also gets a
// copy of every request. The default queue holds about two hundred such
// datagrams and drops the rest, which the report would count as lost (and the
// run would wait out its time-out for them). Root may go past the system's
// limit; memory is only taken for datagrams actually queued.
constexpr int RECEIVE_QUEUE_BYTES = 4 << 20;

int open_icmp_socket() {
  const int sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (sock >= 0 && setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &RECEIVE_QUEUE_BYTES,
                              sizeof RECEIVE_QUEUE_BYTES) != 0)
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &RECEIVE_QUEUE_BYTES, sizeof RECEIVE_QUEUE_BYTES);
  return sock;
}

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

bool takes_builtin_path(const char* command_line, uid_t effective_uid) {
  return effective_uid == 0 && std::strstr(command_line, "/check_icmp ") != nullptr;
}

uint16_t icmp_identifier(pid_t pid) { return static_cast<uint16_t>(pid & 0xffff); }

void prepare_icmp_run(int argc, char** argv) {
  // Without it getopt permutes, so hosts and options mix in any order; it
  // stays removed for everything the executor starts later.
  unsetenv("POSIXLY_CORRECT");

  icmp_run.icmp_id = icmp_identifier(getpid());
  icmp_run.target_head = nullptr;
  icmp_run.target_tail = nullptr;
  icmp_run.target_table = nullptr;
  icmp_run.crit = Threshold{80, 500000};
  icmp_run.warn = Threshold{40, 200000};
  icmp_run.packet_interval = 80000;
  icmp_run.target_interval = 0;
  icmp_run.packets = 5;

  const int first_host = read_icmp_options(argc, argv);
  for (int index = first_host; index < argc; ++index) add_target(argv[index]);
  if (icmp_run.target_count == 0) append_output(1, "No hosts to check");
}

int builtin_icmp_check(int argc, char** argv, char* output_buffer, uint32_t capacity) {
  CommandLine command{argc, argv};
  return run_icmp(output_buffer, capacity, open_icmp_socket(), run_body, &command);
}
