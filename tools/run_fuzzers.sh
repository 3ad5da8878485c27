#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang (sanitizers on) into build-fuzz/ and
# runs each for a bounded time, all at once. Fails on any crash, leak or
# sanitizer report. FUZZ_SECONDS sets the time per target (default 60).
# The seeds in fuzz/corpus/ are only read; what the runs add goes to
# build-fuzz/corpus/, and any crashing input to build-fuzz/artifacts/.
set -euo pipefail
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${FASTPROBE_FUZZ_BUILD_DIR:-$source_dir/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"

source "$source_dir/tools/packages.sh"
if ! command -v clang++ >/dev/null 2>&1; then
  echo "left out: the fuzz targets: clang is not installed"
  exit 0
fi

if [ ! -f "$build_dir/build.ninja" ]; then
  rm -f "$build_dir/CMakeCache.txt"
  CXX=clang++ cmake -S "$source_dir" -B "$build_dir" -G Ninja \
    -DFASTPROBE_FUZZ=ON -DFASTPROBE_TESTS=OFF -DFASTPROBE_BENCH=OFF
fi
cmake --build "$build_dir" -j "$(nproc)"

declare -A max_len=([request_stream_fuzzer]=4096 [icmp_options_fuzzer]=1024 [check_job_fuzzer]=8192
                    [icmp_datagram_fuzzer]=8192)
pids=()
for fuzzer in "${!max_len[@]}"; do
  if [ ! -x "$build_dir/fuzz/$fuzzer" ]; then
    echo "left out: $fuzzer: libssl-dev is not installed"
    continue
  fi
  mkdir -p "$build_dir/corpus/$fuzzer" "$build_dir/artifacts/$fuzzer"
  # Standard error of the code under test (getopt's diagnostics) is closed;
  # libFuzzer and the sanitizers still report on their own copy of it.
  "$build_dir/fuzz/$fuzzer" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -max_len="${max_len[$fuzzer]}" -close_fd_mask=2 -print_final_stats=1 \
    -artifact_prefix="$build_dir/artifacts/$fuzzer/" \
    "$build_dir/corpus/$fuzzer" "$source_dir/fuzz/corpus/$fuzzer" \
    >"$build_dir/$fuzzer.log" 2>&1 &
  pids+=("$!:$fuzzer")
done
failed=0
for entry in "${pids[@]}"; do
  pid="${entry%%:*}"
  fuzzer="${entry#*:}"
  if wait "$pid"; then
    echo "$fuzzer: $(grep -E '^Done [0-9]+ runs' "$build_dir/$fuzzer.log" || echo done)"
  else
    echo "$fuzzer: FAILED, see $build_dir/$fuzzer.log"
    grep -E 'ERROR|SUMMARY|==[0-9]+==|Test unit written' "$build_dir/$fuzzer.log" | head -20 || true
    failed=1
  fi
done
exit "$failed"
