// SPDX-License-Identifier: Apache-2.0
#include "runner/real_user_file_access.h"

#include <sys/fsuid.h>

namespace {

// setfsuid and setfsgid return the previous id whether or not they changed
// it; asked with an invalid id they change nothing and return the current one.
constexpr uid_t kQueryUid = static_cast<uid_t>(-1);
constexpr gid_t kQueryGid = static_cast<gid_t>(-1);

}  // namespace

RealUserFileAccess::RealUserFileAccess(uid_t real_uid, gid_t real_gid) {
  if (real_uid == 0) {
    active_ = true;
    return;
  }
  saved_gid_ = static_cast<gid_t>(setfsgid(real_gid));
  gid_changed_ = true;
  if (static_cast<gid_t>(setfsgid(kQueryGid)) != real_gid) {
    restore();
    return;
  }
  saved_uid_ = static_cast<uid_t>(setfsuid(real_uid));
  uid_changed_ = true;
  if (static_cast<uid_t>(setfsuid(kQueryUid)) != real_uid) {
    restore();
    return;
  }
  active_ = true;
}

RealUserFileAccess::~RealUserFileAccess() { restore(); }

void RealUserFileAccess::restore() {
  // The reverse order of taking them. Going back to a file-system user of
  // root gives back the file capabilities the kernel dropped on the change.
  if (uid_changed_) setfsuid(saved_uid_);
  if (gid_changed_) setfsgid(saved_gid_);
  uid_changed_ = false;
  gid_changed_ = false;
  active_ = false;
}
