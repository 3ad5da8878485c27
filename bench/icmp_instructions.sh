#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# User-space instructions per built-in check, counted with valgrind's
# callgrind over CHECKS checks of TARGETS (loopback addresses, -n 5) in a
# private network namespace (root): the request loop's total, the built-in
# check, its report and the result file, each divided by CHECKS.
#   bench/icmp_instructions.sh EXECUTOR CHECKS [TARGETS...]
set -eu
exe=$1; n=$2; shift 2; targets=${*:-127.0.0.1}
dir=$(mktemp -d); out=$(mktemp -u)
python3 -c "import sys
for i in range($n): sys.stdout.write('h\n\n0\n/usr/lib/nagios/plugins/check_icmp -n 5 $targets\n')" |
  unshare -n sh -c "ip link set lo up; valgrind --tool=callgrind --callgrind-out-file=$out $exe $dir 0 0 > /dev/null 2>&1"
echo "results: $(ls $dir | grep -c '\.ok$') checks; instructions per check:"
callgrind_annotate --inclusive=yes $out 2>/dev/null |
  awk -v n=$n '/serve_requests|builtin_icmp_check\(|evaluate_and_report|write_check_result/ {
    count = $1; gsub(",", "", count)
    if (match($0, /[A-Za-z_]+\(/)) printf "  %s %.1f k\n", substr($0, RSTART, RLENGTH - 1), count / n / 1000 }'
rm -rf $dir $out
