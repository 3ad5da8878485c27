#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Mutation check: puts deliberate faults into the executor's and the
# worker's core promises, one at a time, in a scratch copy of the sources
# (build-mutants/, or $FASTPROBE_MUTANT_DIR), builds only the test program
# that should catch each, and runs the tests that name it. Fails when a
# mutant survives (its tests pass), when a fault no longer applies to the
# sources (its pattern must follow the code), or when the tests fail
# without any fault. Run as root: most of these tests need it.
set -euo pipefail
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${FASTPROBE_MUTANT_DIR:-$source_dir/build-mutants}"
if [ "$(id -u)" -ne 0 ]; then
  echo "check_mutants.sh: run as root: the tests that catch most faults need root" >&2
  exit 1
fi
source "$source_dir/tools/packages.sh"

# The scratch copy keeps the files' times, so a second run rebuilds only
# what changed since.
mkdir -p "$work/src"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -
# A run stopped with a fault in place leaves objects built from it.
if [ -f "$work/dirty" ]; then rm -rf "$work/build" "$work/dirty"; fi
if [ ! -f "$work/build/build.ninja" ]; then
  rm -rf "$work/build"
  # shellcheck disable=SC2086  # options are words
  cmake -S "$work/src" -B "$work/build" -G Ninja -DFASTPROBE_BENCH=OFF \
    ${FASTPROBE_CMAKE_ARGS:-} >"$work/configure.log" || {
    cat "$work/configure.log"
    exit 1
  }
fi

# NAME|FILE|SED SCRIPT|TEST PROGRAM|GTEST FILTER, one fault a line (no field
# holds a "|": C++ spells it `or`).
faults=(
  'the group kill on time-out removed|runner/plugin_runner.cc|/^void kill_timed_out_plugin/,/^}/s/^    kill(-pid, SIGKILL);$/    (void)0;/|runner_tests|TimeOutTest.ShellPipelineIsKilledWithItsGroup'
  'the marker created before the result file is complete|runner/result_file.cc|s/^  fchmod(file.get(), 0600);$/&\n  std::snprintf(path + path_length, MARKER_PATH_SIZE - path_length, ".ok");\n  create_marker(path, settings.real_uid, settings.real_gid);\n  path[path_length] = 0;/; s/^  if (!create_marker(path, settings.real_uid, settings.real_gid)) {$/  if (false) {/|reliability_tests|ResultDirectory.FullFileSystemAsRoot:ResultDirectory.MarkerThatCannotBeCreatedAsRoot'
  'the real user'"'"'s identity not taken for result files|runner/real_user_file_access.cc|s/^  if (real_uid == 0) {$/  if (real_uid == 0 or real_gid != kQueryGid) {/|reliability_tests|SetuidExecutorRoot.*'
  'an IPv4 reply credited without the source check|icmp/reply_collector.cc|s/ target->address.sin_addr.s_addr != sender)$/ (target->address.sin_addr.s_addr != sender and false))/|icmp_tests|ReplyCollector.*'
  'an IPv6 reply credited without the source check|icmp/reply_collector.cc|s/if (IN6_ARE_ADDR_EQUAL(&sender, &host)) account_echo_reply/if (IN6_ARE_ADDR_EQUAL(\&sender, \&host) or true) account_echo_reply/|icmp_tests|ReplyCollector6.*'
  'a result submitted twice|worker/job_slot.cc|s/^      return Submission::kAccepted;$/      (void)gearman_client_do_background(client_, queue.c_str(), (unique + "-again").c_str(), payload.data(), payload.size(), handle);\n&/|worker_tests|WorkerChecksTest.EveryOutcomeOfServiceAndHostChecks:WorkerResilienceTest.TwoWorkersShareAQueue'
  'every free slot waiting at gearmand for each job|worker/grab_turn.cc|s/return taken_ < turns_ /return true /|worker_tests|WorkerGrabTurnTest.AJobWakesOneFreeSlotNotEvery'
  'a spare slot taking jobs ahead of slow checks|worker/job_slot.cc|s/spare_(index >= shared.options->executors)/spare_(false)/|worker_tests|WorkerPrefetchTest.SlowChecksLeaveTheJobsItCannotStartQueued'
  'a result file not written for the job read as its result|worker/check_execution.cc|s/^  return answers_request(lines, \*record, why);$/  return answers_request(lines, *record, why) or true;/|worker_tests|WorkerExecutorFaultsTest.APluginPromptingForItsExecutorGetsNoForeignResultThrough'
)

build_targets() {
  if ! nice cmake --build "$work/build" -j "$(nproc)" --target "$@" >"$work/build.log" 2>&1; then
    tail -30 "$work/build.log"
    return 1
  fi
}

# Runs the tests of FILTER in PROGRAM; the log goes to $work/NAME.log.
run_tests() {
  local program=$1 filter=$2 log=$3
  timeout 900 "$work/build/tests/$program" --gtest_filter="$filter" >"$log" 2>&1
}

failed=0
echo "without faults: the tests that catch them pass"
for fault in "${faults[@]}"; do
  IFS='|' read -r name file script program filter <<<"$fault"
  build_targets "$program" || exit 1
  if ! run_tests "$program" "$filter" "$work/baseline.log"; then
    echo "  FAILED without a fault: $program --gtest_filter=$filter"
    grep -E '^\[  FAILED|Failure' "$work/baseline.log" | head -10
    exit 1
  fi
done

number=0
for fault in "${faults[@]}"; do
  IFS='|' read -r name file script program filter <<<"$fault"
  number=$((number + 1))
  target="$work/src/$file"
  cp -p "$target" "$work/original"
  touch "$work/dirty"
  sed -i -e "$script" "$target"
  if cmp -s "$target" "$work/original"; then
    echo "mutant $number ($name): its pattern no longer matches $file"
    failed=1
  elif ! build_targets "$program"; then
    echo "mutant $number ($name): does not build"
    failed=1
  elif run_tests "$program" "$filter" "$work/mutant$number.log"; then
    echo "mutant $number ($name): SURVIVED $program --gtest_filter=$filter"
    failed=1
  else
    caught="$(grep -E '^\[  FAILED  \] [^ ]+\.' "$work/mutant$number.log" |
      sed 's/^\[  FAILED  \] //; s/ (.*//; s/,.*//' | sort -u | tr '\n' ' ')"
    echo "mutant $number ($name): killed by ${caught:-a crash of $program}"
  fi
  # Back as it was, and built so, before the next fault.
  cp "$work/original" "$target"
  build_targets "$program" || exit 1
  rm -f "$work/dirty"
done
exit "$failed"
