# SPDX-License-Identifier: Apache-2.0
# Sourced by the other tools scripts: configures and builds into build/
# (or $FASTPROBE_BUILD_DIR) with Ninja when present, else make.
set -euo pipefail
FASTPROBE_SOURCE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FASTPROBE_BUILD_DIR="${FASTPROBE_BUILD_DIR:-$FASTPROBE_SOURCE_DIR/build}"
if command -v ninja >/dev/null 2>&1; then
  generator="Ninja"
else
  generator="Unix Makefiles"
fi
if [ ! -f "$FASTPROBE_BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$FASTPROBE_SOURCE_DIR" -B "$FASTPROBE_BUILD_DIR" -G "$generator" \
    ${FASTPROBE_CMAKE_ARGS:-}
fi
cmake --build "$FASTPROBE_BUILD_DIR" -j "$(nproc)"
