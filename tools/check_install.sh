#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs BUILD_DIR into a scratch prefix and checks the layout: the
# executor in libexec, the driver in bin, the manual pages and the
# documents, and nothing else (no tests, benchmarks or helper programs).
# As root it also checks the privilege the install applied (capability by
# default). The prefix is removed again. Usage: check_install.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build_dir="${1:?Usage: check_install.sh BUILD_DIR}"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
expected="$( (cd docs/man && for page in *.[1-8]; do echo "share/man/man${page##*.}/$page"; done
             echo libexec/fastprobe/fastprobe
             echo bin/fastprobe-run-checks
             echo share/doc/fastprobe/README.md
             echo share/doc/fastprobe/LICENSE) | sort)"
installed="$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)"
if [ "$installed" != "$expected" ]; then
  echo "installed files differ from the expected layout:" >&2
  diff <(echo "$expected") <(echo "$installed") >&2 || true
  exit 1
fi
"$prefix/bin/fastprobe-run-checks" --version
if [ "$(id -u)" = 0 ]; then
  privilege="$(grep -E '^FASTPROBE_PRIVILEGE:' "$build_dir/CMakeCache.txt" | cut -d= -f2)"
  executor="$prefix/libexec/fastprobe/fastprobe"
  case "$privilege" in
    capability) getcap "$executor" | grep -q 'cap_net_raw=ep' ;;
    setuid) [ -u "$executor" ] ;;
    none) [ ! -u "$executor" ] && [ -z "$(getcap "$executor" 2>/dev/null)" ] ;;
  esac || { echo "the install did not apply the privilege '$privilege'" >&2; exit 1; }
  echo "privilege applied: $privilege"
fi
echo "install layout as expected"
