// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

// $TMPDIR, or /tmp when it is unset or empty.
std::string temporary_base();

// A fresh directory under temporary_base(), removed with all its contents when the object
// goes, also when a test fails.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// False when the file system holding `path` ignores setuid bits (nosuid).
bool honours_setuid(const std::string& path);

// Removes `path` and everything below it; links are removed, not followed.
void remove_tree(const std::string& path);
