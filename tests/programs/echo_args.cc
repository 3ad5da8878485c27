// SPDX-License-Identifier: Apache-2.0
// Test plugin: prints its argument count, then every argument in brackets on
// a line of its own, so a test sees exactly which words arrived.
#include <cstdio>

int main(int argc, char** argv) {
  std::printf("argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) std::printf("[%s]\n", argv[i]);
  return 0;
}
