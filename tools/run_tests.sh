#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds fastprobe and runs every test with ctest.
# FASTPROBE_BUILD_DIR picks another build folder, FASTPROBE_CMAKE_ARGS adds
# configure options (for example -DFASTPROBE_SANITIZE=ON).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
ctest --test-dir "$FASTPROBE_BUILD_DIR" --output-on-failure -j "$(nproc)" "$@"
