#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian package built in BUILD_DIR (default build/), checks
# it as an admin would, and removes it again, also when a check fails:
#   - the executor got its privilege (cap_net_raw=ep, or setuid root where
#     the postinst had to fall back);
#   - a plugin check and a built-in check of 127.0.0.1 through the installed
#     executor, started by the unprivileged user 65534: the plugin runs and
#     holds no capability, the built-in check is answered in-process;
#   - both manual pages render.
# Needs root. Only loopback is probed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILD_DIR="${1:-build}"
EXECUTOR=/usr/libexec/fastprobe/fastprobe
USER_ID=65534

if [ "$(id -u)" != 0 ]; then
  echo "check_package.sh: needs root to install the package" >&2
  exit 2
fi
shopt -s nullglob
packages=("$BUILD_DIR"/fastprobe_*.deb)
if [ "${#packages[@]}" -ne 1 ]; then
  echo "check_package.sh: expected one fastprobe_*.deb in $BUILD_DIR" >&2
  exit 2
fi
if dpkg -s fastprobe >/dev/null 2>&1; then
  echo "check_package.sh: fastprobe is already installed here; not touching it" >&2
  exit 2
fi

work="$(mktemp -d)"
clean_up() {
  dpkg -P fastprobe >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap clean_up EXIT

fail() {
  echo "check_package.sh: FAILED: $*" >&2
  exit 1
}

dpkg -i "${packages[0]}"

if getcap "$EXECUTOR" 2>/dev/null | grep -q 'cap_net_raw=ep'; then
  echo "executor privilege: cap_net_raw=ep"
elif [ -u "$EXECUTOR" ] && [ "$(stat -c %U "$EXECUTOR")" = root ]; then
  echo "executor privilege: setuid root (the postinst's fallback)"
else
  fail "the executor has neither cap_net_raw nor setuid root: $(ls -l "$EXECUTOR")"
fi
fastprobe-run-checks --version | grep -qx "fastprobe-run-checks [0-9.]*" || fail "driver --version"

# The path of the built-in check's line does not exist: run as a plugin it
# would end with 127, so an OK report proves the in-process answer.
chmod 0755 "$work"
mkdir -m 0700 "$work/tmp"
chown $USER_ID:$USER_ID "$work/tmp"
cat > "$work/checks.txt" <<'CHECKS'
host: localhost
service: Plugin
command: /bin/sh -c 'echo plugin ran; grep -E "^Cap(Prm|Eff|Amb)" /proc/self/status'

host: localhost
command: /nonexistent/fastprobe-package-check/check_icmp -H 127.0.0.1 -n 3 -i 10
CHECKS
output="$(cd "$work" && TMPDIR="$work/tmp" setpriv --reuid=$USER_ID --regid=$USER_ID --clear-groups \
  fastprobe-run-checks --host-timeout=10 --service-timeout=10 "$work/checks.txt")" \
  || { echo "$output"; fail "the driver ended with an error"; }
echo "$output"
grep -q '| plugin ran' <<<"$output" || fail "the plugin check did not run"
for set in CapPrm CapEff CapAmb; do
  grep -qE "\| $set:[[:space:]]+0+$" <<<"$output" || fail "the plugin holds capabilities ($set)"
done
grep -q '| OK - 127.0.0.1: rta ' <<<"$output" || fail "the built-in check did not answer in-process"

# Minimal images may exclude /usr/share/man from every package (dpkg's
# path-exclude); the pages in docs/man are rendered by the tests anyway.
pages=(/usr/share/man/man8/fastprobe.8* /usr/share/man/man1/fastprobe-run-checks.1*)
if [ "${#pages[@]}" -eq 0 ]; then
  echo "manual pages not installed here (dpkg path-exclude?)"
else
  bash tools/check_man_pages.sh "${pages[@]}" || fail "the installed manual pages do not render cleanly"
fi

dpkg -P fastprobe
[ ! -e "$EXECUTOR" ] || fail "$EXECUTOR is left after purging the package"
echo "check_package.sh: package installed, checked and removed"
