// SPDX-License-Identifier: Apache-2.0
// Test-only client of gearmand in the part of the core's module: puts check
// jobs into queues and collects the results that workers send back.
//
//   gearman_submitter submit --server HOST:PORT [--queue NAME] [--key-file PATH]
//                            [--repeat N] [--raw] [--time-limit MS] [FILE]
//     Reads job texts from FILE (or standard input): key=value lines, one job
//     after the other, each ended by an empty line (the last one may end at
//     the end of the input). Each job goes to the queue named by a line
//     "queue=NAME" inside it (that line is not sent) or else to --queue
//     (default "service"), as a background job, encrypted with the key when
//     --key-file is given, as base64. "{seq}" anywhere in a job becomes the
//     job's number (0, 1, 2, ... over everything submitted), so repeated jobs
//     can carry distinct names. --repeat N submits every job N times.
//     With --raw every non-empty input line is a payload sent as it is,
//     "queue=NAME<TAB>" in front naming its queue: for hostile payloads.
//     A submission that fails (gearmand not there yet) is retried until the
//     time limit (default 10000 ms). Prints "submitted N" on standard output;
//     exit 0 when every job went in, 1 otherwise, 2 for wrong usage.
//
//   gearman_submitter collect --server HOST:PORT [--queue NAME] [--key-file PATH]
//                             [--count N] [--time-limit MS]
//     Works on the result queue (default "check_results") and prints each
//     result as one line on standard output as soon as it arrives: the
//     decoded result text with every line feed replaced by a tab, so the keys
//     come in the order they were sent and the output (escaped as sent) is
//     last; a result that cannot be decoded prints "error=REASON". Stops after
//     N results (default: never) or at the time limit (default 10000 ms),
//     whichever comes first, retrying the connection meanwhile. Exit 0 when N
//     results came (or no count was asked for), 1 when fewer did, 2 for
//     wrong usage.

#include <getopt.h>
#include <libgearman-1.0/gearman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "worker/check_result_message.h"
#include "worker/job_cipher.h"
#include "worker/payload_codec.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPollMs = 200;
constexpr auto kRetryPause = std::chrono::milliseconds(100);

struct Options {
  std::string mode;
  std::string server;
  std::string queue;
  std::string key_file;
  std::string input_path;
  long repeat = 1;
  long count = -1;
  long time_limit_ms = 10000;
  bool raw = false;
};

struct Job {
  std::string queue;
  std::string payload;  // the text, or with --raw the payload as it is
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: gearman_submitter submit|collect --server HOST:PORT [--queue NAME] "
               "[--key-file PATH] [--repeat N] [--count N] [--raw] [--time-limit MS] [FILE]\n");
  std::exit(2);
}

long number_argument(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 0) usage();
  return value;
}

Options parse_options(int argc, char** argv) {
  static const option kLongOptions[] = {
      {"server", required_argument, nullptr, 's'},  {"queue", required_argument, nullptr, 'q'},
      {"key-file", required_argument, nullptr, 'k'}, {"repeat", required_argument, nullptr, 'r'},
      {"count", required_argument, nullptr, 'c'},   {"time-limit", required_argument, nullptr, 't'},
      {"raw", no_argument, nullptr, 'R'},            {nullptr, 0, nullptr, 0}};
  if (argc < 2) usage();
  Options options;
  options.mode = argv[1];
  optind = 2;
  int option_char = 0;
  while ((option_char = getopt_long(argc, argv, "", kLongOptions, nullptr)) != -1) {
    switch (option_char) {
      case 's': options.server = optarg; break;
      case 'q': options.queue = optarg; break;
      case 'k': options.key_file = optarg; break;
      case 'r': options.repeat = number_argument(optarg); break;
      case 'c': options.count = number_argument(optarg); break;
      case 't': options.time_limit_ms = number_argument(optarg); break;
      case 'R': options.raw = true; break;
      default: usage();
    }
  }
  if (optind < argc) options.input_path = argv[optind++];
  if (optind != argc || options.server.empty()) usage();
  if (options.mode != "submit" && options.mode != "collect") usage();
  if (options.queue.empty()) options.queue = options.mode == "submit" ? "service" : "check_results";
  return options;
}

std::string read_input(const std::string& path) {
  std::ostringstream content;
  if (path.empty()) {
    content << std::cin.rdbuf();
  } else {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "gearman_submitter: cannot read %s\n", path.c_str());
      std::exit(2);
    }
    content << file.rdbuf();
  }
  return content.str();
}

// Job texts end at an empty line; a "queue=NAME" line picks the queue.
std::vector<Job> split_jobs(const std::string& input, const std::string& default_queue) {
  std::vector<Job> jobs;
  Job job{default_queue, ""};
  std::istringstream lines(input);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) {
      if (!job.payload.empty()) jobs.push_back(job);
      job = Job{default_queue, ""};
    } else if (line.starts_with("queue=")) {
      job.queue = line.substr(6);
    } else {
      job.payload += line + "\n";
    }
  }
  if (!job.payload.empty()) jobs.push_back(job);
  return jobs;
}

// Raw payloads, one a line, "queue=NAME<TAB>" in front picking the queue.
std::vector<Job> split_raw(const std::string& input, const std::string& default_queue) {
  std::vector<Job> jobs;
  std::istringstream lines(input);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    Job job{default_queue, line};
    const size_t tab = line.find('\t');
    if (line.starts_with("queue=") && tab != std::string::npos) {
      job.queue = line.substr(6, tab - 6);
      job.payload = line.substr(tab + 1);
    }
    jobs.push_back(job);
  }
  return jobs;
}

std::string with_sequence(std::string text, long sequence) {
  const std::string token = "{seq}";
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), std::to_string(sequence));
  }
  return text;
}

std::unique_ptr<JobKey> load_key(const Options& options) {
  if (options.key_file.empty()) return nullptr;
  std::string error;
  auto key = load_job_key(options.key_file, &error);
  if (!key) {
    std::fprintf(stderr, "gearman_submitter: %s\n", error.c_str());
    std::exit(2);
  }
  return key;
}

bool submit_one(gearman_client_st* client, const Job& job, const std::string& unique,
                Clock::time_point deadline) {
  gearman_job_handle_t handle;
  while (true) {
    const gearman_return_t rc =
        gearman_client_do_background(client, job.queue.c_str(), unique.c_str(), job.payload.data(),
                                     job.payload.size(), handle);
    if (gearman_success(rc)) return true;
    if (Clock::now() >= deadline) {
      std::fprintf(stderr, "gearman_submitter: submit to %s failed: %s\n", job.queue.c_str(),
                   gearman_client_error(client));
      return false;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

int run_submit(const Options& options) {
  const auto key = load_key(options);
  const std::string input = read_input(options.input_path);
  const std::vector<Job> jobs =
      options.raw ? split_raw(input, options.queue) : split_jobs(input, options.queue);
  gearman_client_st* client = gearman_client_create(nullptr);
  if (client == nullptr) return 2;
  gearman_client_set_timeout(client, kPollMs * 5);
  if (gearman_failed(gearman_client_add_servers(client, options.server.c_str()))) {
    std::fprintf(stderr, "gearman_submitter: bad server %s\n", options.server.c_str());
    gearman_client_free(client);
    return 2;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.time_limit_ms);
  long submitted = 0;
  bool complete = true;
  for (long round = 0; round < options.repeat && complete; ++round) {
    for (const Job& job : jobs) {
      Job sent = job;
      if (!options.raw) sent.payload = encode_payload(with_sequence(job.payload, submitted), key.get());
      const std::string unique = std::to_string(getpid()) + "-" + std::to_string(submitted);
      if (!submit_one(client, sent, unique, deadline)) {
        complete = false;
        break;
      }
      ++submitted;
    }
  }
  gearman_client_free(client);
  std::printf("submitted %ld\n", submitted);
  return complete ? 0 : 1;
}

struct Collector {
  const JobKey* key;
  long received = 0;
};

std::string one_line(const std::string& text) {
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  for (char& c : line) {
    if (c == '\n') c = '\t';
  }
  return line;
}

void* take_result(gearman_job_st* job, void* context, size_t* result_size,
                  gearman_return_t* ret_ptr) {
  auto* collector = static_cast<Collector*>(context);
  const std::string payload(static_cast<const char*>(gearman_job_workload(job)),
                            gearman_job_workload_size(job));
  std::string text;
  std::string error;
  CheckResultMessage message;
  if (decode_check_result(payload, collector->key, &message, &error) &&
      decode_payload(payload, collector->key, &text, &error)) {
    std::printf("%s\n", one_line(text).c_str());
  } else {
    std::printf("error=%s\n", one_line(error).c_str());
  }
  std::fflush(stdout);
  ++collector->received;
  *result_size = 0;
  *ret_ptr = GEARMAN_SUCCESS;
  return nullptr;
}

int run_collect(const Options& options) {
  const auto key = load_key(options);
  Collector collector{key.get()};
  gearman_worker_st* worker = gearman_worker_create(nullptr);
  if (worker == nullptr) return 2;
  gearman_worker_set_timeout(worker, kPollMs);
  if (gearman_failed(gearman_worker_add_servers(worker, options.server.c_str())) ||
      gearman_failed(gearman_worker_add_function(worker, options.queue.c_str(), 0, take_result,
                                                 &collector))) {
    std::fprintf(stderr, "gearman_submitter: cannot set up the worker: %s\n",
                 gearman_worker_error(worker));
    gearman_worker_free(worker);
    return 2;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.time_limit_ms);
  while (Clock::now() < deadline && (options.count < 0 || collector.received < options.count)) {
    const gearman_return_t rc = gearman_worker_work(worker);
    // Time-outs come every poll interval; anything else but success is a lost
    // or refused connection, tried again after a pause.
    if (!gearman_success(rc) && rc != GEARMAN_TIMEOUT && rc != GEARMAN_NO_JOBS) {
      std::this_thread::sleep_for(kRetryPause);
    }
  }
  gearman_worker_free(worker);
  std::fprintf(stderr, "gearman_submitter: collected %ld\n", collector.received);
  return options.count < 0 || collector.received >= options.count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  return options.mode == "submit" ? run_submit(options) : run_collect(options);
}
