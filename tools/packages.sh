# SPDX-License-Identifier: Apache-2.0
# Sourced by the tools scripts: installs the packages of tools/packages.txt
# that dpkg lacks. As root with apt-get; as another user it prints the one
# apt-get line to run and stops. FASTPROBE_SKIP_PACKAGES=1 skips the check
# (a build with whatever is installed; parts whose package is missing are
# left out, and the test command names them).
set -euo pipefail
FASTPROBE_SOURCE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Prints the packages of the list that dpkg does not have installed.
fastprobe_missing_packages() {
  local package status
  while read -r package _; do
    case "$package" in '' | '#'*) continue ;; esac
    status="$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)"
    [[ "$status" == ii* ]] || echo "$package"
  done <"$FASTPROBE_SOURCE_DIR/tools/packages.txt"
}

fastprobe_install_packages() {
  command -v dpkg-query >/dev/null 2>&1 || return 0  # not a Debian system: the build says what it lacks
  local missing
  missing="$(fastprobe_missing_packages | tr '\n' ' ')"
  missing="${missing% }"
  [ -n "$missing" ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; as root, run:" >&2
    echo "  apt-get install -y --no-install-recommends $missing" >&2
    exit 1
  fi
  echo "installing $missing" >&2
  # shellcheck disable=SC2086  # one word per package
  DEBIAN_FRONTEND=noninteractive apt-get update &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
}

if [ "${FASTPROBE_SKIP_PACKAGES:-0}" != 1 ]; then fastprobe_install_packages; fi
