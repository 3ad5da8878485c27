// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "runner/check_records.h"

// The wall clock at millisecond resolution, as the result file records it.
CheckTime read_check_time();
