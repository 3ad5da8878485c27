#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds fastprobe and plays the monitoring core on the shipped example
# checks: every result is printed decoded.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
"$FASTPROBE_BUILD_DIR/tools/fastprobe-run-checks" --executor "$FASTPROBE_BUILD_DIR/fastprobe" \
  --host-timeout 10 --service-timeout 3 "$FASTPROBE_SOURCE_DIR/tools/examples/checks.txt" "$@"
