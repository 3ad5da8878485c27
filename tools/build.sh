# SPDX-License-Identifier: Apache-2.0
# Sourced by the other tools scripts: installs what is missing (packages.sh),
# then configures and builds into build/ (or $FASTPROBE_BUILD_DIR) with Ninja
# when present, else make. FASTPROBE_CMAKE_ARGS adds configure options to a
# fresh build folder; FASTPROBE_BUILD_TARGETS builds only those targets
# (default: all).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"
FASTPROBE_BUILD_DIR="${FASTPROBE_BUILD_DIR:-$FASTPROBE_SOURCE_DIR/build}"

fastprobe_configure() {
  local generator="Unix Makefiles"
  if command -v ninja >/dev/null 2>&1; then generator="Ninja"; fi
  # A configure that failed leaves a cache without a build system: start over.
  if [ ! -f "$FASTPROBE_BUILD_DIR/build.ninja" ] && [ ! -f "$FASTPROBE_BUILD_DIR/Makefile" ]; then
    rm -f "$FASTPROBE_BUILD_DIR/CMakeCache.txt"
  fi
  [ -f "$FASTPROBE_BUILD_DIR/CMakeCache.txt" ] && return 0
  # shellcheck disable=SC2086  # options are words
  if ! cmake -S "$FASTPROBE_SOURCE_DIR" -B "$FASTPROBE_BUILD_DIR" -G "$generator" \
    ${FASTPROBE_CMAKE_ARGS:-}; then
    rm -f "$FASTPROBE_BUILD_DIR/CMakeCache.txt"
    return 1
  fi
}

fastprobe_configure
if [ -n "${FASTPROBE_BUILD_TARGETS:-}" ]; then
  # shellcheck disable=SC2086  # one word per target
  cmake --build "$FASTPROBE_BUILD_DIR" -j "$(nproc)" --target $FASTPROBE_BUILD_TARGETS
else
  cmake --build "$FASTPROBE_BUILD_DIR" -j "$(nproc)"
fi
