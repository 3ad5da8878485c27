#pragma once

#include <cstdio>

#include "runner/check_records.h"

// Reads the four request lines (host name, service description, latency,
// command line) from `input` into `request` with fgets semantics: each read
// takes at most its buffer's size less one byte, stops after a line feed and
// keeps it. A line longer than its buffer is cut and its rest is read as the
// next line. Returns false as soon as a read yields nothing (end of input or
// a read error); the lines already read are then meaningless.
bool read_check_request(std::FILE* input, CheckRequest& request);
