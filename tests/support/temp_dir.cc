#include "support/temp_dir.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

TempDir::TempDir() {
  char templ[] = "/tmp/fastprobe-test-XXXXXX";
  if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() { remove_tree(path_); }

void remove_tree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* name, const struct stat*, int, FTW*) { return std::remove(name) == 0 ? 0 : 0; },
      16, FTW_DEPTH | FTW_PHYS);
}
