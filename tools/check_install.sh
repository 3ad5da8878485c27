#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs BUILD_DIR into a scratch prefix and checks the layout: the
# executor in libexec, the driver in bin, the worker in sbin with its unit
# and configuration, the compressed manual pages and the documents, and
# nothing else (no tests, benchmarks or helper programs).
# As root it also checks the privilege the install applied (capability by
# default). The prefix is removed again. Usage: check_install.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build_dir="${1:?Usage: check_install.sh BUILD_DIR}"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
# The worker is built (and so installed) only where libgearman is found.
worker=""
if [ -x "$build_dir/fastprobe-worker" ]; then worker=yes; fi
expected="$( (cd docs/man && for page in *.[1-8]; do
               if [ -z "$worker" ] && [ "${page#fastprobe-worker.}" != "$page" ]; then continue; fi
               echo "share/man/man${page##*.}/$page.gz"
             done
             echo libexec/fastprobe/fastprobe
             echo bin/fastprobe-run-checks
             echo share/doc/fastprobe/README.md
             echo share/doc/fastprobe/copyright
             echo share/doc/fastprobe/changelog.gz
             if [ -n "$worker" ]; then
               echo sbin/fastprobe-worker
               echo share/doc/fastprobe-worker/copyright
               echo share/doc/fastprobe-worker/changelog.gz
               echo lib/systemd/system/fastprobe-worker.service
               echo etc/fastprobe/worker.conf
             fi) | sort)"
installed="$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)"
if [ "$installed" != "$expected" ]; then
  echo "installed files differ from the expected layout:" >&2
  diff <(echo "$expected") <(echo "$installed") >&2 || true
  exit 1
fi
"$prefix/bin/fastprobe-run-checks" --version
if [ -n "$worker" ]; then
  # The worker and its unit name the executor and programs of this prefix,
  # not of the one the build was configured with.
  "$prefix/sbin/fastprobe-worker" --help | grep -q "PREFIX/libexec/fastprobe/fastprobe" \
    || { echo "the worker's help does not name the installed executor" >&2; exit 1; }
  grep -qx "ExecStart=$prefix/sbin/fastprobe-worker --config=$prefix/etc/fastprobe/worker.conf --result-dir=\${RUNTIME_DIRECTORY}" \
      "$prefix/lib/systemd/system/fastprobe-worker.service" \
    || { echo "the unit does not start the worker of $prefix" >&2; exit 1; }
  # Started from the prefix, the worker finds its executor there: with no
  # job server it must get past the executor check to the servers.
  log="$prefix/worker.log"
  "$prefix/sbin/fastprobe-worker" --server 127.0.0.1:1 --result-dir "$prefix/results" \
    --log-file "$log" &
  worker_pid=$!
  for _ in $(seq 200); do
    if grep -q "started: \|cannot start" "$log" 2>/dev/null || ! kill -0 "$worker_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  kill "$worker_pid" 2>/dev/null || true
  wait "$worker_pid" || true
  grep -q "executors of $prefix/libexec/fastprobe/fastprobe," "$log" \
    || { echo "the installed worker did not start with the executor of $prefix:" >&2; cat "$log" >&2; exit 1; }
  echo "installed worker started with $prefix/libexec/fastprobe/fastprobe"
fi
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
