// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

// A temporary result directory for a benchmark, emptied between rounds and
// removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char templ[] = "/tmp/fastprobe-bench-XXXXXX";
    if (mkdtemp(templ) != nullptr) path_ = templ;
  }
  ~ScratchDir() {
    clear();
    rmdir(path_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

  void clear() {
    DIR* stream = opendir(path_.c_str());
    if (stream == nullptr) return;
    while (const dirent* entry = readdir(stream)) {
      if (entry->d_name[0] != '.') unlinkat(dirfd(stream), entry->d_name, 0);
    }
    closedir(stream);
  }

 private:
  std::string path_;
};
