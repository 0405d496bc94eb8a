#!/usr/bin/env bash
# Shows velt-connect at work: builds it, starts a local receiver that stands
# in for the web API, runs the real daemon against it, drops a PDF and a JSON
# file into the watched directories and shows what happened on both sides.
# The daemon reads its configuration from /etc/tarvon-velt-connect.json; the
# demo gives it one inside a private mount namespace with a copy-on-write
# /etc, so the machine's own /etc is never touched. Needs root (or sudo).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -- "$0" "$@"
fi

echo "Installing packages (only those missing)..."
ensure_packages "${build_packages[@]}"
# VELT_DEMO_BUILD names a build directory whose programs are used as they
# are (the demo's own test); else the demo builds them in build/.
build_dir="${VELT_DEMO_BUILD:-$repo_root/build}"
if [ -z "${VELT_DEMO_BUILD:-}" ]; then
  echo "Building velt-connect (the first build takes a few minutes)..."
  configure_and_build "$build_dir"
fi
bin="$build_dir/velt-connect"
receiver_bin="$build_dir/velt-receiver"

# On the disk, beside the build: the record of deliveries lies in it, and a
# record on a file system that a reboot empties is worth a WARN.
work=$(mktemp -d "$build_dir/demo-XXXXXX")
receiver_pid=""
daemon_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
  [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/pdfs" "$work/jsons" "$work/ns" "$work/state"

say() { printf '\n== %s\n' "$*"; }

say "A receiver on 127.0.0.1 plays the web API and prints each request."
"$receiver_bin" > "$work/receiver.out" &
receiver_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/receiver.out" 2>/dev/null && break
  sleep 0.1
done
url=$(sed -n 's/^listening on //p' "$work/receiver.out")
echo "receiver at $url"

say "The daemon starts with this configuration (its API key is a demo value):"
cat > "$work/config.json" <<JSON
{
  "api_key": "demo-key",
  "api_url": "$url",
  "pdf_dir": "$work/pdfs",
  "json_dir": "$work/jsons",
  "quarantine_dir": "$work/quarantine"
}
JSON
sed 's/^/  /' "$work/config.json"

daemon_with_config "$bin" "$work/config.json" "$work/ns" "$work/state" \
  > "$work/daemon.out" &
daemon_pid=$!
echo "Waiting for the daemon to watch the directories..."
for _ in $(seq 100); do
  grep -q 'File watcher started' "$work/daemon.out" 2>/dev/null && break
  sleep 0.1
done

say "A scanner drops scan.pdf in three pieces, a device drops reading.json,"
say "and notes.txt lands in the PDF directory (not a PDF: it is ignored)."
printf '%%PDF-1.7\n' > "$work/pdfs/scan.pdf"
sleep 0.5
printf '1 0 obj << >> endobj\n' >> "$work/pdfs/scan.pdf"
sleep 0.5
printf '%%%%EOF\n' >> "$work/pdfs/scan.pdf"
printf '{"temperature": 21.5}\n' > "$work/jsons/reading.json"
echo "just notes" > "$work/pdfs/notes.txt"

say "Each file is sent once its writes have been quiet for 2 seconds..."
for _ in $(seq 100); do
  [ "$(grep -c '^POST' "$work/receiver.out")" -ge 2 ] && break
  sleep 0.1
done
sleep 1

say "The daemon stops on SIGTERM, as when systemd stops the service."
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
daemon_pid=""

say "What the daemon logged (one JSON object per line):"
cat "$work/daemon.out"

say "What the receiver got:"
grep '^POST' "$work/receiver.out"

say "The source files are still in place, unchanged:"
ls -l "$work/pdfs" "$work/jsons"
