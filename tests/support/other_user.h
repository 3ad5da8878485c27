// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Why user `uid` (group `gid`, no other groups) cannot run each of
// `programs`, for a test to skip with; empty when it can, or when this
// process is not root (such tests skip for that already). Debian makes home
// folders 0700: a checkout or build folder there is out of other users'
// reach, and a plugin or executor started from it as such a user ends with
// 127 instead of testing anything.
std::string unreachable_by(uid_t uid, gid_t gid, const std::vector<std::string>& programs);
