#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds fastprobe and runs every test once with
# ctest, as many at once as there are CPUs; then names the parts that were
# left out for a missing package.
# FASTPROBE_BUILD_DIR picks another build folder, FASTPROBE_CMAKE_ARGS adds
# configure options (for example -DFASTPROBE_SANITIZE=ON); further arguments
# go to ctest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
status=0
ctest --test-dir "$FASTPROBE_BUILD_DIR" --output-on-failure -j "$(nproc)" "$@" || status=$?
if [ -s "$FASTPROBE_BUILD_DIR/left-out.txt" ]; then cat "$FASTPROBE_BUILD_DIR/left-out.txt"; fi
exit "$status"
