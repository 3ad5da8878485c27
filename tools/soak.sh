#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the soak test alone: N requests of mixed plugins through one executor
# (default 100000), checking that its descriptors, memory and children stay
# flat and that every request yields exactly one complete result and marker.
# Usage: tools/soak.sh [N]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
SOAK_REQUESTS="${1:-100000}" ctest --test-dir "$FASTPROBE_BUILD_DIR" -R '^Soak\.' \
  --timeout 3000 --output-on-failure -V | grep -E '^[0-9]+: soak:|tests passed|Failed|FAILED' 
