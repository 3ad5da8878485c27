// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

// While it lives, files are created, opened, changed and removed with the
// file-system identity of the real user and group (setfsuid/setfsgid), so a
// set-user-id executor can touch only what its caller could. The other ids,
// and with them the right to open raw sockets, stay as they are. A real user
// of root changes nothing. The earlier identity is put back when it goes.
class RealUserFileAccess {
 public:
  RealUserFileAccess(uid_t real_uid, gid_t real_gid);
  ~RealUserFileAccess();
  RealUserFileAccess(const RealUserFileAccess&) = delete;
  RealUserFileAccess& operator=(const RealUserFileAccess&) = delete;

  // False when the real ids could not be taken (read back and found
  // different): then the earlier identity is back and no file may be touched.
  bool active() const { return active_; }

 private:
  void restore();

  gid_t saved_gid_ = 0;
  uid_t saved_uid_ = 0;
  bool gid_changed_ = false;
  bool uid_changed_ = false;
  bool active_ = false;
};
