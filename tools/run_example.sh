#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds the executor and the driver, and plays the
# monitoring core on the shipped example checks: every result is printed
# decoded.
set -euo pipefail
FASTPROBE_BUILD_TARGETS="fastprobe core_driver"
source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
"$FASTPROBE_BUILD_DIR/tools/fastprobe-run-checks" --executor "$FASTPROBE_BUILD_DIR/fastprobe" \
  --host-timeout 10 --service-timeout 3 "$FASTPROBE_SOURCE_DIR/tools/examples/checks.txt" "$@"
