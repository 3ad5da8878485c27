// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

// Tells systemd how the worker is doing (sd_notify): ready once every slot
// serves, alive on every tick of the main loop while a watchdog is set, and
// stopping. Outside a Type=notify unit (no NOTIFY_SOCKET), and in builds
// without libsystemd, every call does nothing.
void notify_ready(const std::string& status);
void notify_alive();
void notify_stopping(const std::string& status);
