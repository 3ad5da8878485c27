#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the two Debian packages built in BUILD_DIR (default build/) as an
# admin would meet them, and purges them again, also when a check fails:
#   - lintian finds no error in either;
#   - installed, the executor is root:fastprobe, mode 0750 with
#     cap_net_raw=ep (or 4750 setuid root where the postinst fell back);
#   - a member of the group runs a plugin (which holds no capability) and a
#     built-in check of 127.0.0.1 (answered in-process) through the driver;
#     a user outside the group is refused with EACCES, by the executor and,
#     naming the group, by the driver;
#   - the worker runs as the unit's user with the unit's capability settings
#     (emulated with setpriv: systemd need not be PID 1 here) from the
#     shipped configuration, takes a service job and a built-in host check
#     of 127.0.0.1 from a gearmand of its own on loopback and returns both,
#     and its metrics endpoint on loopback counts them;
#   - systemd-analyze verifies the unit and rates its exposure at most 4.0;
#   - the manual pages render;
#   - purging both packages leaves none of their files.
# It installs and purges packages, so it needs root and refuses to run where
# fastprobe is installed already. Only loopback is probed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILD_DIR="${1:-build}"
SUBMITTER="$BUILD_DIR/tests/programs/gearman_submitter"
EXECUTOR=/usr/libexec/fastprobe/fastprobe
UNIT=/lib/systemd/system/fastprobe-worker.service
GROUP=fastprobe
WORKER_USER=fastprobe-worker
OUTSIDER=nobody
MAX_EXPOSURE=4.0

if [ "$(id -u)" != 0 ]; then
  echo "check_package.sh: needs root: it installs the packages, checks them and purges them" >&2
  exit 2
fi
for package in fastprobe fastprobe-worker; do
  if dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    cat >&2 <<TEXT
check_package.sh: $package is installed on this machine already.
This script installs the packages built in $BUILD_DIR, checks them and then
PURGES them, which would take away the installed one with its configuration
and key. Run it where fastprobe is not installed (a scratch machine or
container), or remove it first: dpkg --purge fastprobe-worker fastprobe
TEXT
    exit 2
  fi
done
shopt -s nullglob
executor_packages=("$BUILD_DIR"/fastprobe_*.deb)
worker_packages=("$BUILD_DIR"/fastprobe-worker_*.deb)
if [ "${#executor_packages[@]}" -ne 1 ] || [ "${#worker_packages[@]}" -ne 1 ]; then
  echo "check_package.sh: expected one fastprobe_*.deb and one fastprobe-worker_*.deb in $BUILD_DIR (cd $BUILD_DIR && cpack)" >&2
  exit 2
fi
if [ ! -x "$SUBMITTER" ]; then
  echo "check_package.sh: $SUBMITTER is missing: build with the tests" >&2
  exit 2
fi

work="$(mktemp -d)"
chmod 0755 "$work"
had_group="$(getent group "$GROUP" || true)"
had_user="$(getent passwd "$WORKER_USER" || true)"
pids=()
clean_up() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  dpkg --purge fastprobe-worker fastprobe >/dev/null 2>&1 || true
  # The packages keep their system user and group, as Debian's do; the ones
  # this check made go again.
  if [ -z "$had_user" ]; then userdel "$WORKER_USER" >/dev/null 2>&1 || true; fi
  if [ -z "$had_user" ]; then groupdel "$WORKER_USER" >/dev/null 2>&1 || true; fi
  if [ -z "$had_group" ]; then groupdel "$GROUP" >/dev/null 2>&1 || true; fi
  rm -rf "$work" /run/fastprobe-worker
}
trap clean_up EXIT

fail() {
  echo "check_package.sh: FAILED: $*" >&2
  exit 1
}

# Waits up to 20 s for PATTERN in FILE.
wait_for_line() {
  local pattern="$1" file="$2"
  for _ in $(seq 400); do
    if grep -q -- "$pattern" "$file" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

echo "== lintian"
status=0
lintian --fail-on error "${executor_packages[0]}" "${worker_packages[0]}" >"$work/lintian.txt" 2>&1 \
  || status=$?
grep -v 'running with root privileges' "$work/lintian.txt" || true
[ "$status" = 0 ] || fail "lintian reports errors"

echo "== install"
dpkg -i "${executor_packages[0]}" "${worker_packages[0]}"

mode="$(stat -c '%U:%G %a' "$EXECUTOR")"
if getcap "$EXECUTOR" 2>/dev/null | grep -q 'cap_net_raw=ep'; then
  [ "$mode" = "root:$GROUP 750" ] || fail "the executor is $mode, expected root:$GROUP 750"
  echo "executor: $mode, cap_net_raw=ep"
elif [ "$mode" = "root:$GROUP 4750" ]; then
  echo "executor: $mode, setuid root (the postinst's fallback)"
else
  fail "the executor has neither cap_net_raw nor setuid root: $(ls -l "$EXECUTOR")"
fi
id -nG "$WORKER_USER" | tr ' ' '\n' | grep -qx "$GROUP" || fail "$WORKER_USER is not in the group $GROUP"
key=/etc/fastprobe/worker.key
[ "$(stat -c '%U:%G %a' "$key")" = "root:$WORKER_USER 640" ] || fail "the key file is $(stat -c '%U:%G %a' "$key")"
fastprobe-run-checks --version | grep -qx "fastprobe-run-checks [0-9.]*" || fail "driver --version"

echo "== a member of the group: a plugin and a built-in check"
# The path of the built-in check's line does not exist: run as a plugin it
# would end with 127, so an OK report proves the in-process answer.
mkdir -m 0700 "$work/tmp"
chown 65534:65534 "$work/tmp"
cat > "$work/checks.txt" <<'CHECKS'
host: localhost
service: Plugin
command: /bin/sh -c 'echo plugin ran; grep -E "^Cap(Prm|Eff|Amb)" /proc/self/status'

host: localhost
command: /nonexistent/fastprobe-package-check/check_icmp -H 127.0.0.1 -n 3 -i 10
CHECKS
output="$(cd "$work" && TMPDIR="$work/tmp" setpriv --reuid=65534 --regid=65534 \
  --groups="$(getent group "$GROUP" | cut -d: -f3)" \
  fastprobe-run-checks --host-timeout=10 --service-timeout=10 "$work/checks.txt")" \
  || { echo "$output"; fail "the driver ended with an error"; }
echo "$output"
grep -q '| plugin ran' <<<"$output" || fail "the plugin check did not run"
for set in CapPrm CapEff CapAmb; do
  grep -qE "\| $set:[[:space:]]+0+$" <<<"$output" || fail "the plugin holds capabilities ($set)"
done
grep -q '| OK - 127.0.0.1: rta ' <<<"$output" || fail "the built-in check did not answer in-process"

echo "== a user outside the group"
# runuser starts the user's own process (no capability left over from root),
# so the kernel's permission check applies to the exec itself.
status=0
runuser -u "$OUTSIDER" -- "$EXECUTOR" /tmp 10 10 </dev/null 2>"$work/outsider.err" || status=$?
[ "$status" != 0 ] && grep -q 'Permission denied' "$work/outsider.err" \
  || fail "$OUTSIDER ran the executor (status $status): $(cat "$work/outsider.err")"
echo "executor refused $OUTSIDER: $(cat "$work/outsider.err")"
status=0
output="$(cd "$work" && TMPDIR="$work/tmp" runuser -u "$OUTSIDER" -- fastprobe-run-checks "$work/checks.txt" 2>&1)" \
  || status=$?
echo "$output"
[ "$status" != 0 ] && grep -q "Permission denied: only members of the group $GROUP may run it" <<<"$output" \
  || fail "the driver did not tell $OUTSIDER which group to join"

echo "== the worker as the unit runs it"
port="$(for p in $(seq 47301 47399); do
          if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; break; fi
        done)"
[ -n "$port" ] || fail "no free loopback port for gearmand"
/usr/sbin/gearmand --port "$port" --listen 127.0.0.1 --threads 2 \
  --log-file "$work/gearmand.log" --pid-file "$work/gearmand.pid" &
pids+=($!)
for _ in $(seq 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.05
done
# What the unit gives: its runtime directory (0700, the user's), its user
# with the group fastprobe, the ambient CAP_NET_RAW as the only capability,
# and no new privileges.
unit_value() { sed -n "s/^$1=//p" "$UNIT"; }
[ "$(unit_value User)" = "$WORKER_USER" ] || fail "the unit's User= is not $WORKER_USER"
[ "$(unit_value AmbientCapabilities)" = CAP_NET_RAW ] || fail "the unit's AmbientCapabilities="
[ "$(unit_value CapabilityBoundingSet)" = CAP_NET_RAW ] || fail "the unit's CapabilityBoundingSet="
[ "$(unit_value NoNewPrivileges)" = yes ] || fail "the unit's NoNewPrivileges="
install -d -m 0700 -o "$WORKER_USER" -g "$WORKER_USER" /run/fastprobe-worker
metrics_port="$(for p in $(seq 47401 47499); do
                  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; break; fi
                done)"
grep -qx '#metrics = 127.0.0.1:[0-9]*' /etc/fastprobe/worker.conf || fail "worker.conf does not show the metrics setting"
exec_start="$(unit_value ExecStart | sed 's|\${RUNTIME_DIRECTORY}|/run/fastprobe-worker|')"
read -r -a command <<<"$exec_start"
(umask 077 && exec setpriv --reuid="$WORKER_USER" --regid="$WORKER_USER" --init-groups \
   --inh-caps=-all,+net_raw --ambient-caps=-all,+net_raw --bounding-set=-all,+net_raw \
   --no-new-privs "${command[@]}" --server "127.0.0.1:$port" \
   --metrics "127.0.0.1:$metrics_port" 2>"$work/worker.log") &
pids+=($!)
wait_for_line "started: " "$work/worker.log" || fail "the worker did not start: $(cat "$work/worker.log")"
cat "$work/worker.log"
cat > "$work/jobs.txt" <<'JOBS'
queue=service
type=service
host_name=localhost
service_description=Plugin
start_time=1700000000.0
core_start_time=1700000000.0
timeout=10
command_line=/bin/sh -c 'echo plugin ran as $(id -un); grep -E "^CapAmb" /proc/self/status'

queue=host
type=host
host_name=loopback
start_time=1700000000.0
core_start_time=1700000000.0
timeout=10
command_line=/nonexistent/fastprobe-package-check/check_icmp -H 127.0.0.1 -n 3 -i 10
JOBS
"$SUBMITTER" submit --server "127.0.0.1:$port" "$work/jobs.txt"
results="$("$SUBMITTER" collect --server "127.0.0.1:$port" --count 2 --time-limit 30000)" \
  || { echo "$results"; fail "the worker did not return both results"; }
echo "$results"
grep -q "host_name=localhost.*plugin ran as $WORKER_USER" <<<"$results" || fail "the service job's result"
grep -qE "host_name=localhost.*CapAmb:[[:space:]]+0+" <<<"$results" || fail "the plugin holds an ambient capability"
grep -q 'host_name=loopback.*OK - 127.0.0.1: rta ' <<<"$results" \
  || fail "the built-in host check was not answered in-process"

# The counters of both checks; a job counts as completed just after its
# result went in, so the scrape is repeated for a bounded while.
scrape_metrics() {
  exec 3<>"/dev/tcp/127.0.0.1/$metrics_port" || return 1
  printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
  cat <&3
  exec 3<&-
}
expected_metrics=(
  'fastprobe_worker_jobs_completed_total{queue="host"} 1'
  'fastprobe_worker_jobs_completed_total{queue="service"} 1'
  'fastprobe_worker_checks_total{return_code="0"} 2'
  'fastprobe_worker_results_total{outcome="submitted"} 2'
  'fastprobe_worker_gearmand_up{server="127.0.0.1:'"$port"'"} 1'
)
for _ in $(seq 100); do
  metrics="$(scrape_metrics 2>/dev/null || true)"
  all=yes
  for line in "${expected_metrics[@]}"; do grep -qxF "$line" <<<"$metrics" || all=""; done
  if [ -n "$all" ]; then break; fi
  sleep 0.1
done
for line in "${expected_metrics[@]}"; do
  grep -qxF "$line" <<<"$metrics" || { echo "$metrics"; fail "metrics: no line $line"; }
done
echo "metrics: ${#expected_metrics[@]} expected counters present"

echo "== systemd-analyze"
systemd-analyze verify "$UNIT" || fail "systemd-analyze verify"
exposure="$(systemd-analyze security --offline=yes "$UNIT" 2>/dev/null \
            | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')"
echo "exposure: $exposure"
[ -n "$exposure" ] && awk -v e="$exposure" -v m="$MAX_EXPOSURE" 'BEGIN { exit !(e <= m) }' \
  || fail "exposure $exposure above $MAX_EXPOSURE"

# Minimal images may exclude /usr/share/man from every package (dpkg's
# path-exclude); the pages in docs/man are rendered by the tests anyway.
pages=(/usr/share/man/man8/fastprobe.8* /usr/share/man/man8/fastprobe-worker.8* /usr/share/man/man1/fastprobe-run-checks.1*)
if [ "${#pages[@]}" -eq 0 ]; then
  echo "manual pages not installed here (dpkg path-exclude?)"
else
  bash tools/check_man_pages.sh "${pages[@]}" || fail "the installed manual pages do not render cleanly"
fi

echo "== purge"
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
pids=()
listed="$(dpkg -L fastprobe fastprobe-worker | sort -u)"
dpkg --purge fastprobe-worker fastprobe
left=""
while read -r path; do
  if [ -n "$path" ] && [ ! -d "$path" ] && [ -e "$path" ]; then left+="$path "; fi
done <<<"$listed"
for path in /etc/fastprobe /usr/libexec/fastprobe /usr/share/doc/fastprobe /usr/share/doc/fastprobe-worker; do
  if [ -e "$path" ]; then left+="$path "; fi
done
[ -z "$left" ] || fail "left after purging: $left"
echo "check_package.sh: packages installed, checked and purged"
