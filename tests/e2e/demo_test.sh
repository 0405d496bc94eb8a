#!/usr/bin/env bash
# The demo, as a newcomer runs it, with the programs of the build directory
# BUILD: it ends with status 0, both files are sent, and its first screen
# shows a clean run: no WARN or ERROR record. Needs root (the demo's private
# mount namespace); exits 77 (skipped) otherwise.
set -uo pipefail
build="${1:?usage: $0 BUILD_DIR}"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "skipped: the demo needs root and unshare"
  exit 77
fi
out=$(VELT_DEMO_BUILD="$build" timeout 120 bash "$repo/scripts/demo.sh" 2>&1)
status=$?
fail=0
if [ "$status" -ne 0 ]; then
  echo "the demo ended with status $status"
  fail=1
fi
if grep -E '"level":"(WARN|ERROR)"' <<<"$out"; then
  echo "the demo's daemon wrote the records above"
  fail=1
fi
sent=$(grep -c '"msg":"File sent successfully"' <<<"$out")
if [ "$sent" -ne 2 ]; then
  echo "the demo sent $sent files, not 2"
  fail=1
fi
if [ "$fail" -ne 0 ]; then
  echo "--- the demo's output:"
  echo "$out"
fi
exit "$fail"
