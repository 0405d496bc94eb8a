#!/usr/bin/env bash
# Renders the manual page with man(1) and fails on any warning it or groff
# writes. Exits 77 (skipped) when man is not installed.
# Usage: manpage_test.sh /path/to/velt-connect.8
set -u

if (( $# != 1 )) || [[ ! -f $1 ]]; then
  echo "usage: $0 /path/to/velt-connect.8" >&2
  exit 2
fi
if ! command -v man >/dev/null 2>&1; then
  echo "SKIP: man is not installed (Debian packages man-db and groff-base)"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$1" >"$tmp/out" 2>"$tmp/err"
status=$?
if (( status != 0 )) || [[ -s $tmp/err ]]; then
  echo "FAIL man --warnings -l $1 (status $status):"
  cat "$tmp/err"
  exit 1
fi
if ! grep -q '^NAME' "$tmp/out"; then
  echo "FAIL man -l $1 rendered no NAME section"
  exit 1
fi
echo "PASS man --warnings -l $1: no warnings"
