// SPDX-License-Identifier: Apache-2.0
#include "support/temp_dir.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

std::string temporary_base() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

TempDir::TempDir() {
  std::string templ = temporary_base() + "/fastprobe-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + temporary_base());
  path_ = templ;
}

bool honours_setuid(const std::string& path) {
  struct statvfs info {};
  return statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_NOSUID) == 0;
}

TempDir::~TempDir() { remove_tree(path_); }

void remove_tree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* name, const struct stat*, int, FTW*) { return std::remove(name) == 0 ? 0 : 0; },
      16, FTW_DEPTH | FTW_PHYS);
}
