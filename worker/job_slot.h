// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <libgearman-1.0/gearman.h>

#include <atomic>
#include <chrono>
#include <string>

#include "worker/check_result_message.h"
#include "worker/executor_pool.h"
#include "worker/grab_turn.h"
#include "worker/job_cipher.h"
#include "worker/prefetch_gate.h"
#include "worker/undecodable_jobs.h"
#include "worker/worker_options.h"

// What every slot of one worker shares.
struct SlotShared {
  const WorkerOptions* options = nullptr;
  const JobKey* key = nullptr;  // null: plain jobs and results
  ExecutorPool* pool = nullptr;
  const std::atomic<bool>* stopping = nullptr;
  UndecodableJobs* undecodable = nullptr;
  GrabTurn* turn = nullptr;  // which free slot asks gearmand for a job
  PrefetchGate* prefetch = nullptr;  // whether the spare slots take jobs ahead
};

// One check at a time, in a thread of its own, with its own connections to
// the job servers: a worker connection that takes a job only when this slot
// is free and has the grab turn (so jobs not taken stay at the server for
// other workers, and one free slot at a time waits there), and a client
// connection that submits the results. The slots past the first one per
// executor are spares: they take jobs only while the prefetch gate is open,
// ahead of an executor coming free. A job is completed at the
// server only after its result has been accepted there; a worker that dies
// before leaves the job to the server, which hands it out again.
class JobSlot {
 public:
  JobSlot(int index, const SlotShared& shared);
  ~JobSlot();
  JobSlot(const JobSlot&) = delete;
  JobSlot& operator=(const JobSlot&) = delete;

  // Sets up both connections and registers the queues (the connections
  // themselves are made when first used). False with `error` set when the
  // library refuses a server or a queue name.
  bool prepare(std::string* error);

  // Takes and runs jobs until the worker stops; reconnects with back-off when
  // a server goes away.
  void serve();

 private:
  static gearman_return_t on_job(gearman_job_st* job, void* context);
  gearman_return_t handle_job(gearman_job_st* job);
  // A job that does not decode: failed for good, or handed back to gearmand
  // (see UndecodableJobs); always with a log line.
  gearman_return_t refuse_undecodable(gearman_job_st* job, const std::string& queue,
                                      const std::string& error, bool unreadable);
  // Waits while the worker takes no jobs after undecodable ones; false when a
  // stop came meanwhile.
  bool wait_out_pause() const;
  enum class Submission { kAccepted, kRefused, kGivenUp };
  // Submits one result, retrying with back-off until the server accepts it;
  // after a stop request it gives up once kStopRetryLimit has passed. A
  // result the library refuses outright (no attempt could mend it) is
  // kRefused at once.
  Submission submit_result(const std::string& queue, const std::string& payload,
                     const std::string& what);
  // A client connection of its own to every server, with no state of an
  // earlier attempt; false with `error` set when the library refuses it.
  bool renew_client(std::string* error);
  // Sleeps for `duration` in short steps; false when a stop came meanwhile.
  bool pause(std::chrono::milliseconds duration) const;
  std::string name() const;
  // The one line per job that --debug asks for: what ran, how, how it ended.
  void log_job_line(const std::string& queue, const std::string& what,
                    const CheckResultMessage& message, Submission submission) const;

  int index_;
  SlotShared shared_;
  gearman_worker_st* worker_ = nullptr;
  gearman_client_st* client_ = nullptr;
  GrabTurn::Holder* turn_ = nullptr;  // while this slot asks gearmand for a job
  bool spare_ = false;
  // When this slot's last check gave its executor back; unset before.
  std::chrono::steady_clock::time_point check_ended_{};
  std::string unique_prefix_;  // of the results' unique ids
  unsigned long long results_ = 0;
};
