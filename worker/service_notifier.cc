// SPDX-License-Identifier: Apache-2.0
#include "worker/service_notifier.h"

#ifdef FASTPROBE_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>

namespace {

void notify(const std::string& state) { sd_notify(0, state.c_str()); }

bool watchdog_wanted() {
  static const bool wanted = sd_watchdog_enabled(0, nullptr) > 0;
  return wanted;
}

}  // namespace

void notify_ready(const std::string& status) { notify("READY=1\nSTATUS=" + status); }

void notify_alive() {
  if (watchdog_wanted()) notify("WATCHDOG=1");
}

void notify_stopping(const std::string& status) { notify("STOPPING=1\nSTATUS=" + status); }

#else

void notify_ready(const std::string&) {}
void notify_alive() {}
void notify_stopping(const std::string&) {}

#endif
