#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks a built binary for the hardening a privileged helper ships with:
# position-independent (ELF type DYN with the PIE flag), full RELRO
# (GNU_RELRO and immediate binding), the stack protector and the checked
# functions of _FORTIFY_SOURCE. Usage: check_hardening.sh BINARY...
# Exit status 0 when every binary has all of them, 1 otherwise.
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "Usage: $0 BINARY..." >&2
  exit 2
fi

status=0
for binary in "$@"; do
  header="$(readelf -h -W "$binary")"
  segments="$(readelf -l -W "$binary")"
  dynamic="$(readelf -d -W "$binary")"
  symbols="$(readelf --dyn-syms -W "$binary")"
  check() {
    local what="$1" verdict="$2"
    printf '%-14s %-4s %s\n' "$what" "$verdict" "$binary"
    [ "$verdict" = yes ] || status=1
  }
  verdict() { if "$@" >/dev/null; then echo yes; else echo NO; fi; }
  check "PIE" "$(verdict grep -qE 'Type: +DYN' <<<"$header")"
  check "PIE flag" "$(verdict grep -qE 'FLAGS_1.*PIE' <<<"$dynamic")"
  check "RELRO" "$(verdict grep -q 'GNU_RELRO' <<<"$segments")"
  check "BIND_NOW" "$(verdict grep -qE '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic")"
  check "stack guard" "$(verdict grep -q '__stack_chk_fail' <<<"$symbols")"
  check "fortify" "$(verdict grep -qE ' __[a-z_]+_chk@' <<<"$symbols")"
done
exit "$status"
