// SPDX-License-Identifier: Apache-2.0
// Preloaded into the executor by a test: steps the wall clock one hour ahead
// once CLOCK_MONOTONIC reaches FASTPROBE_CLOCK_STEP_AT_MS (milliseconds), or
// once the file FASTPROBE_CLOCK_STEP_FILE exists (the test makes it when it
// sees the run under way), as an administrator or a time daemon might in the
// middle of a run. Every later reading of CLOCK_REALTIME, by gettimeofday,
// clock_gettime or time, is an hour ahead; the monotonic clock is left alone.
#include <dlfcn.h>
#include <unistd.h>
#include <sys/time.h>
#include <time.h>

#include <cstdlib>

namespace {

constexpr time_t kStepSeconds = 3600;

long long step_at_ms() {
  static const long long at = [] {
    const char* text = std::getenv("FASTPROBE_CLOCK_STEP_AT_MS");
    return text == nullptr ? -1 : std::atoll(text);
  }();
  return at;
}

using ClockGettime = int (*)(clockid_t, timespec*);
ClockGettime real_clock_gettime() {
  static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

bool step_file_exists() {
  static const char* const path = std::getenv("FASTPROBE_CLOCK_STEP_FILE");
  static bool seen = false;
  seen = seen || (path != nullptr && access(path, F_OK) == 0);
  return seen;
}

bool stepped() {
  if (step_file_exists()) return true;
  timespec now{};
  if (step_at_ms() < 0 || real_clock_gettime()(CLOCK_MONOTONIC, &now) != 0) return false;
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000 >= step_at_ms();
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* out) {
  const int result = real_clock_gettime()(clock, out);
  if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) && stepped()) {
    out->tv_sec += kStepSeconds;
  }
  return result;
}

int gettimeofday(timeval* out, void*) {
  timespec now{};
  const int result = clock_gettime(CLOCK_REALTIME, &now);
  if (result == 0) {
    out->tv_sec = now.tv_sec;
    out->tv_usec = now.tv_nsec / 1000;
  }
  return result;
}

time_t time(time_t* out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (out != nullptr) *out = now.tv_sec;
  return now.tv_sec;
}

}  // extern "C"
