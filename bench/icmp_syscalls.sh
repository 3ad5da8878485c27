#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# System calls per built-in check of one loopback target with -n 5, counted
# with strace -c -f over CHECKS checks in a private network namespace (root).
#   bench/icmp_syscalls.sh EXECUTOR CHECKS
set -eu
exe=$1; n=$2; dir=$(mktemp -d); out=$(mktemp)
python3 -c "import sys
for i in range($n): sys.stdout.write('h\n\n0\n/usr/lib/nagios/plugins/check_icmp -n 5 127.0.0.1\n')" |
  unshare -n sh -c "ip link set lo up; strace -c -f -o $out $exe $dir 0 0 > /dev/null"
echo "results: $(ls $dir | grep -c '\.ok$') checks; calls per check: $(awk '/ total$/ {printf "%.1f", $4 / '$n'}' $out)"
awk 'NR > 2 && $NF != "total" && $1 !~ /^-/ && $4 / '$n' >= 0.5 {printf "%s %.0f; ", $NF, $4 / '$n'}' $out; echo
rm -rf $dir $out
