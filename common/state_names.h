// SPDX-License-Identifier: Apache-2.0
#pragma once

// Check states as the monitoring core reads them from a return code.
inline constexpr int STATE_OK = 0;
inline constexpr int STATE_WARNING = 1;
inline constexpr int STATE_CRITICAL = 2;
inline constexpr int STATE_UNKNOWN = 3;

// "OK", "WARNING", "CRITICAL" or "UNKNOWN"; "UNKNOWN" for any other value too.
const char* state_name(int state);
