// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

// An executor (or anything that speaks its protocol) driven over two pipes,
// as the core drives one.
struct Server {
  pid_t pid = -1;  // -1 when it could not be started
  int input = -1;
  int output = -1;
};

// Starts `words` (program path first) with the pipes as its standard input
// and output.
inline Server start_server(const std::vector<std::string>& words) {
  int in[2];
  int out[2];
  Server server;
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return server;
  server.pid = fork();
  if (server.pid == 0) {
    // dup2 clears close-on-exec on the copies only.
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  server.input = in[1];
  server.output = out[0];
  return server;
}

// Reads up to the next prompt; false at end of output or after 30 s.
inline bool wait_prompt(const Server& server) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char byte = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd readable{server.output, POLLIN, 0};
    if (poll(&readable, 1, 1000) <= 0) continue;
    if (read(server.output, &byte, 1) != 1) return false;
    if (byte == '*') return true;
  }
  return false;
}

// Ends its input and reaps it; its wait status.
inline int finish_server(Server& server) {
  close(server.input);
  int status = 0;
  waitpid(server.pid, &status, 0);
  close(server.output);
  return status;
}
