// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

// The executor reads each of a request's four lines into a buffer of its own
// size: the value, its line feed and a NUL.
inline constexpr int HOST_NAME_SIZE = 256;
inline constexpr int SERVICE_DESCRIPTION_SIZE = 512;
inline constexpr int LATENCY_SIZE = 16;
inline constexpr int COMMAND_LINE_SIZE = 1024;

// The longest values the executor takes whole. A longer line is cut to this
// length and its request is not run, so whoever writes requests (the worker,
// the driver) refuses or cuts such a value before it is sent.
inline constexpr size_t kMaxHostNameLength = HOST_NAME_SIZE - 2;
inline constexpr size_t kMaxServiceDescriptionLength = SERVICE_DESCRIPTION_SIZE - 2;
inline constexpr size_t kMaxLatencyLength = LATENCY_SIZE - 2;
inline constexpr size_t kMaxCommandLineLength = COMMAND_LINE_SIZE - 2;
