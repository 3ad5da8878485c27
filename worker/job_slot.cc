// SPDX-License-Identifier: Apache-2.0
#include "worker/job_slot.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "worker/check_execution.h"
#include "worker/check_job.h"
#include "worker/check_result_message.h"
#include "worker/repeated_failure_log.h"
#include "worker/worker_log.h"
#include "worker/worker_metrics.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a blocking call may wait for the job server before the slot looks
// at the stop request again.
constexpr int kPollMilliseconds = 500;
// Submission of a result: what gearmand may take to accept it.
constexpr int kSubmitMilliseconds = 5000;
constexpr std::chrono::milliseconds kFirstRetry{500};
constexpr std::chrono::milliseconds kLongestRetry{10000};
// After a stop request, a result nobody accepts is given up after this long.
constexpr std::chrono::seconds kStopRetryLimit{30};

std::chrono::milliseconds next_retry(std::chrono::milliseconds retry) {
  return std::min(retry * 2, kLongestRetry);
}

// Results that gearmand does not take are counted for the servers together:
// a slot's client hands each to whichever of them takes it.
std::string failure_subject(const WorkerOptions& options, const char* what) {
  std::string servers;
  for (const auto& server : options.servers) servers += (servers.empty() ? "" : ",") + server;
  return what + servers;
}

std::string seconds_text(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

// A decoder's complaint can quote bytes of a hostile or wrongly keyed job:
// keep the log line short and printable.
std::string printable(const std::string& text) {
  std::string line;
  for (const char c : text.substr(0, 200)) line += (c >= 0x20 && c < 0x7f) ? c : '?';
  return line;
}

bool connection_trouble(gearman_return_t rc) {
  return rc != GEARMAN_SUCCESS && rc != GEARMAN_TIMEOUT && rc != GEARMAN_IO_WAIT &&
         rc != GEARMAN_NO_JOBS && rc != GEARMAN_WORK_FAIL && rc != GEARMAN_WORK_ERROR;
}

// Errors that another attempt cannot mend: the request itself is refused
// by the library. Everything else (no connection, a server error, a full
// queue) may pass.
bool refused_for_good(gearman_return_t rc) {
  return rc == GEARMAN_INVALID_ARGUMENT || rc == GEARMAN_ARGUMENT_TOO_LARGE ||
         rc == GEARMAN_INVALID_FUNCTION_NAME || rc == GEARMAN_DATA_TOO_LARGE ||
         rc == GEARMAN_TOO_MANY_ARGS;
}

// The UNKNOWN result of a job the worker refuses to run.
CheckResultMessage refusal_result(const CheckJob& job, const std::string& why,
                                  const std::string& source) {
  ResultFileRecord record;
  record.host_name = job.host_name;
  record.service_description = job.service_description;
  record.has_service = !is_host_job(job);
  record.start_time = record.finish_time = wall_clock_seconds();
  record.return_code = 3;
  record.output = "(fastprobe-worker: job refused: " + why + ")\n";
  return make_check_result(job, record, source);
}

}  // namespace

JobSlot::JobSlot(int index, const SlotShared& shared)
    : index_(index), shared_(shared), spare_(index >= shared.options->executors) {}

JobSlot::~JobSlot() {
  if (worker_ != nullptr) gearman_worker_free(worker_);
  if (client_ != nullptr) gearman_client_free(client_);
}

std::string JobSlot::name() const { return "slot " + std::to_string(index_); }

bool JobSlot::prepare(std::string* error) {
  worker_ = gearman_worker_create(nullptr);
  if (worker_ == nullptr) {
    *error = "cannot create the gearman connections";
    return false;
  }
  gearman_worker_set_timeout(worker_, kPollMilliseconds);
  if (!renew_client(error)) return false;
  // Results carry unique ids of our own (the library's would ask libuuid,
  // which costs a socket per result): a random tag of this slot and a count.
  unsigned long long tag = 0;
  if (getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag)) {
    tag = static_cast<unsigned long long>(Clock::now().time_since_epoch().count());
  }
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "fpw-%016llx-%d-", tag, index_);
  unique_prefix_ = prefix;
  const std::string identifier = shared_.options->identity + "#" + std::to_string(index_);
  gearman_worker_set_identifier(worker_, identifier.c_str(), identifier.size());
  for (const auto& server : shared_.options->servers) {
    if (gearman_worker_add_servers(worker_, server.c_str()) != GEARMAN_SUCCESS) {
      *error = "bad server " + server + ": " + gearman_worker_error(worker_);
      return false;
    }
  }
  for (const auto& queue : shared_.options->queues) {
    const gearman_return_t rc = gearman_worker_define_function(
        worker_, queue.c_str(), queue.size(), gearman_function_create(&JobSlot::on_job), 0, this);
    if (rc != GEARMAN_SUCCESS) {
      *error = "cannot register queue " + queue + ": " + gearman_strerror(rc);
      return false;
    }
  }
  return true;
}

bool JobSlot::renew_client(std::string* error) {
  if (client_ != nullptr) gearman_client_free(client_);
  client_ = gearman_client_create(nullptr);
  if (client_ == nullptr) {
    *error = "cannot create the gearman connections";
    return false;
  }
  gearman_client_set_timeout(client_, kSubmitMilliseconds);
  for (const auto& server : shared_.options->servers) {
    if (gearman_client_add_servers(client_, server.c_str()) != GEARMAN_SUCCESS) {
      *error = "bad server " + server + ": " + gearman_client_error(client_);
      return false;
    }
  }
  return true;
}

void JobSlot::serve() {
  // A server that is away is reported, per server, by the server watcher:
  // this handle talks to all of them and cannot tell which one failed.
  auto retry = kFirstRetry;
  while (!shared_.stopping->load()) {
    if (!wait_out_pause()) break;
    if (spare_ && !shared_.prefetch->wait_open(*shared_.stopping)) break;
    GrabTurn::Holder turn = shared_.turn->take(*shared_.stopping);
    if (!turn) break;
    turn_ = &turn;
    const gearman_return_t rc = gearman_worker_work(worker_);
    turn_ = nullptr;
    if (!connection_trouble(rc)) {
      retry = kFirstRetry;
      continue;
    }
    // A slot that found no server keeps the turn while it waits: one slot
    // at a time tries the servers again, not all of them.
    if (!pause(retry)) break;
    retry = next_retry(retry);
  }
}

gearman_return_t JobSlot::on_job(gearman_job_st* job, void* context) {
  auto* slot = static_cast<JobSlot*>(context);
  // The next free slot asks for the next job while this one runs its check.
  if (slot->turn_ != nullptr) slot->turn_->job_came();
  // How long this slot's executor would idle between two checks without a
  // spare slot's job ready for it.
  if (!slot->spare_ && slot->check_ended_ != Clock::time_point{}) {
    slot->shared_.prefetch->job_came_after(Clock::now() - slot->check_ended_);
  }
  return slot->handle_job(job);
}

gearman_return_t JobSlot::handle_job(gearman_job_st* job) {
  const std::string_view payload(static_cast<const char*>(gearman_job_workload(job)),
                                 gearman_job_workload_size(job));
  const std::string queue = gearman_job_function_name(job);
  worker_metrics().job_taken(queue);
  CheckJob check;
  std::string error;
  bool unreadable = false;
  if (!decode_check_job(payload, shared_.key, shared_.options->default_timeout, &check, &error,
                        &unreadable)) {
    worker_metrics().undecodable_job();
    return refuse_undecodable(job, queue, error, unreadable);
  }
  shared_.undecodable->readable();
  const std::string what = is_host_job(check)
                               ? "host " + check.host_name
                               : "service " + check.host_name + "/" + check.service_description;
  CheckExecution execution;
  if (is_job_queue(check.result_queue, shared_.options->queues)) {
    // Its result would be taken as a job and lost: the check does not run,
    // and the core hears why through the usual result queue.
    log_line(name() + ": refused job " + printable(gearman_job_handle(job)) + " of queue " +
             printable(queue) + " (" + printable(what) + "): its result_queue " +
             printable(check.result_queue) + " is a queue of check jobs; an UNKNOWN result goes to " +
             kDefaultResultQueue);
    execution.message = refusal_result(check, "result_queue " + check.result_queue +
                                                  " is a queue of check jobs",
                                       shared_.options->identity);
    check.result_queue = kDefaultResultQueue;
  } else {
    execution = execute_check_job(check, *shared_.pool, shared_.options->identity);
    check_ended_ = Clock::now();
    if (execution.executor_busy.count() > 0) shared_.prefetch->check_ran(execution.executor_busy);
    worker_metrics().check_finished(execution.message);
  }
  const Submission submission =
      submit_result(check.result_queue, encode_check_result(execution.message, shared_.key),
                    printable(what));
  // A result given up at the stop stays on disk for whoever looks; one that
  // can never be submitted has nothing to wait for.
  if (submission == Submission::kGivenUp && !execution.result_path.empty()) {
    log_line(name() + ": result of " + printable(what) + " kept in " + execution.result_path);
  }
  finish_check_execution(execution, submission != Submission::kGivenUp);
  if (submission != Submission::kGivenUp) worker_metrics().job_completed(queue);
  if (shared_.options->debug) log_job_line(queue, what, execution.message, submission);
  // A result given up must not complete its job: the error return makes
  // gearmand queue the job again for another worker.
  return submission == Submission::kGivenUp ? GEARMAN_ERROR : GEARMAN_SUCCESS;
}

gearman_return_t JobSlot::refuse_undecodable(gearman_job_st* job, const std::string& queue,
                                             const std::string& error, bool unreadable) {
  const std::string handle = gearman_job_handle(job);
  const std::string what = "job " + printable(handle) + " of queue " + printable(queue);
  if (!unreadable) {
    // A job text the worker reads but refuses: no other worker would run it.
    shared_.undecodable->readable();
    log_line(name() + ": dropped " + what + ": undecodable: " + printable(error));
    return GEARMAN_FAIL;
  }
  const UndecodableJobs::Verdict verdict =
      shared_.undecodable->unreadable(handle, UndecodableJobs::Clock::now());
  if (verdict.action == UndecodableJobs::Action::kFail) {
    log_line(name() + ": dropped " + what + ": undecodable again after it was handed back, " +
             "while other jobs decode here: " + printable(error));
    return GEARMAN_FAIL;
  }
  log_line(name() + ": handed " + what + " back to gearmand for another worker: undecodable: " +
           printable(error));
  if (verdict.pause.count() > 0) {
    log_line("WARNING: " + std::to_string(UndecodableJobs::kStreak) +
             " undecodable jobs in a row: is the key (or its absence) the same as the "
             "core-side module's? They went back to gearmand; taking no jobs for " +
             std::to_string(verdict.pause.count()) + " s");
  }
  // The error return makes the library drop its connection without completing
  // the job, and gearmand queues the job again.
  return GEARMAN_ERROR;
}

void JobSlot::log_job_line(const std::string& queue, const std::string& what,
                           const CheckResultMessage& message, Submission submission) const {
  static constexpr const char* kEndings[] = {"result submitted", "result refused by gearmand",
                                             "handed back to gearmand"};
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "return code %d, %.3f s", message.return_code,
                message.finish_time - message.start_time);
  log_line(name() + ": job of queue " + printable(queue) + ": " + printable(what) + ": " + numbers +
           ": " + kEndings[static_cast<int>(submission)]);
}

bool JobSlot::wait_out_pause() const {
  const auto until = shared_.undecodable->paused_until();
  const auto now = UndecodableJobs::Clock::now();
  if (now >= until) return !shared_.stopping->load();
  return pause(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
               std::chrono::milliseconds(1));
}

JobSlot::Submission JobSlot::submit_result(const std::string& queue, const std::string& payload,
                                           const std::string& what) {
  auto retry = kFirstRetry;
  Clock::time_point give_up = Clock::time_point::max();
  // One id for every attempt: should an attempt reach the server without its
  // answer reaching us, the server merges the next one into it as long as it
  // still holds the first.
  const std::string unique = unique_prefix_ + std::to_string(++results_);
  for (int attempt = 1;; ++attempt) {
    gearman_job_handle_t handle;
    std::string error = "no client connection";
    gearman_return_t rc = GEARMAN_MEMORY_ALLOCATION_FAILURE;
    if (client_ != nullptr) {
      rc = gearman_client_do_background(client_, queue.c_str(), unique.c_str(), payload.data(),
                                        payload.size(), handle);
      error = printable(gearman_client_error(client_));
    }
    if (rc == GEARMAN_SUCCESS) {
      if (attempt > 1) {
        gearmand_failure_log().recovered(
            failure_subject(*shared_.options, "results to "), index_,
            "result of " + what + " accepted at attempt " + std::to_string(attempt));
      }
      worker_metrics().result_submitted();
      return Submission::kAccepted;
    }
    if (refused_for_good(rc)) {
      log_line(name() + ": dropped the result of " + what + " for queue " + printable(queue) +
               ": gearmand refuses it (" + error + ")");
      worker_metrics().result_refused();
      return Submission::kRefused;
    }
    if (shared_.stopping->load() && give_up == Clock::time_point::max()) {
      give_up = Clock::now() + kStopRetryLimit;
    }
    if (Clock::now() >= give_up) {
      log_line(name() + ": dropped the result of " + what + " for queue " + printable(queue) +
               ": gearmand did not accept it before the stop (" + error + ")");
      return Submission::kGivenUp;
    }
    worker_metrics().result_retried();
    gearmand_failure_log().failed(failure_subject(*shared_.options, "results to "), index_,
                                  "result of " + what + " for queue " + printable(queue) +
                                      " not accepted (" + error + "); retrying in " + seconds_text(retry));
    // The next attempt starts on a client of its own. The library keeps a
    // failed attempt's request in the client it used: an attempt that
    // gearmand then accepts still waits for that old request's answer and
    // reports a time-out, and its result, taken by the core meanwhile, would
    // be sent a second time.
    if (!renew_client(&error)) log_line(name() + ": " + error);
    // A stop request does not cut the wait short: the result still goes out.
    std::this_thread::sleep_for(retry);
    retry = next_retry(retry);
  }
}

bool JobSlot::pause(std::chrono::milliseconds duration) const {
  const auto until = Clock::now() + duration;
  while (Clock::now() < until) {
    if (shared_.stopping->load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !shared_.stopping->load();
}
