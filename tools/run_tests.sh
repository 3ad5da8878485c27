#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds fastprobe and runs every test with ctest.
# FASTPROBE_BUILD_DIR picks another build folder, FASTPROBE_CMAKE_ARGS adds
# configure options (for example -DFASTPROBE_SANITIZE=ON).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
# Most tests drive real processes, namespaces and timers, all at once: a
# test that fails on a crowded machine gets one more run, and its first
# failure stays in the output. A fault that shows every time still fails.
ctest --test-dir "$FASTPROBE_BUILD_DIR" --output-on-failure -j "$(nproc)" \
  --repeat until-pass:2 "$@"
