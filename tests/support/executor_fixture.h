// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/executor_process.h"
#include "support/result_files.h"
#include "support/temp_dir.h"

// Path of a helper program built for the tests.
std::string test_program(const std::string& name);

// A host check request for `command_line`.
RequestLines host_request(const std::string& command_line, const std::string& host = "host1");
// A service check request for `command_line`.
RequestLines service_request(const std::string& command_line, const std::string& service = "svc1");

// Starts the executor on a fresh result directory and drives it the way the
// core does: one request at a time, each after its prompt.
class ExecutorTest : public ::testing::Test {
 protected:
  // Starts build/fastprobe with this result directory and time-outs.
  std::unique_ptr<ExecutorProcess> start(const std::string& host_timeout = "0",
                                         const std::string& service_timeout = "0",
                                         ExecutorOptions options = {});

  // Runs `requests` one after the other, then ends the input and waits for
  // the executor to exit with status 0. Returns the result files.
  std::vector<ResultFile> run_checks(const std::vector<RequestLines>& requests,
                                     const std::string& host_timeout = "0",
                                     const std::string& service_timeout = "0",
                                     ExecutorOptions options = {});

  // The one result file of one check.
  ResultFile run_check(const RequestLines& request, const std::string& host_timeout = "0",
                       const std::string& service_timeout = "0", ExecutorOptions options = {});

  TempDir dir_;
  std::chrono::milliseconds limit_{20000};
};

// Return code and escaped output of a result file.
int return_code_of(const ResultFile& file);
std::string output_of(const ResultFile& file);
