#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The rta the built-in check reports for 60 loopback targets probed back to
# back (-i 0 -I 0 -n 5), over RUNS checks in a private network namespace,
# pinned to CPU 6 (root): mean, largest, and how many exceed 0.15 ms.
#   bench/icmp_burst_rta.sh EXECUTOR RUNS
set -eu
exe=$1; runs=$2; dir=$(mktemp -d)
hosts=$(for k in $(seq 1 60); do printf '127.0.0.%d ' $k; done)
for r in $(seq 1 $runs); do printf "h\n\n0\n/usr/lib/nagios/plugins/check_icmp -i 0 -I 0 -n 5 $hosts\n"; done |
  unshare -n sh -c "ip link set lo up; taskset -c 6 $exe $dir 0 0 > /dev/null"
cat $dir/c* | grep -a '^output=' | grep -o 'rta [0-9.]*ms' | tr -d 'rtams ' |
  awk '{s+=$1; if ($1>m) m=$1; n++; if ($1 > 0.15) big++} END {printf "targets*runs=%d mean rta %.4f ms, max rta %.3f ms, above 0.15 ms: %d\n", n, s/n, m, big}'
rm -rf $dir
