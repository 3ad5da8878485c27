#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Renders every manual page given and fails on any warning from groff
# (-ww: all warnings) or from man(1); compressed pages (.gz) too. Usage:
# check_man_pages.sh PAGE...
# Exit status 77 (skipped) when groff is not installed.
set -euo pipefail

if ! command -v groff >/dev/null 2>&1; then
  echo "groff is not installed: skipped" >&2
  exit 77
fi
status=0
for page in "$@"; do
  warnings="$(zcat -f -- "$page" | groff -man -ww -z 2>&1 || true)"
  if command -v man >/dev/null 2>&1; then
    warnings+="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || true)"
  fi
  if [ -n "$warnings" ]; then
    echo "$page:" >&2
    echo "$warnings" >&2
    status=1
  else
    echo "$page: renders without warnings"
  fi
done
exit "$status"
