#!/usr/bin/env bash
# Builds velt-connect and the daemon benchmark velt-bench (Release, in
# <repo>/build-bench or BUILD_DIR) and runs the benchmark as root (through
# sudo when needed); bench/daemon_bench.cc says what it measures, and
# bench/README.md how to read it. It measures; it asserts nothing.
#
# Environment (all optional; unset means velt-bench's default):
#   BUILD_DIR    build directory           (default: <repo>/build-bench)
#   BURSTS       burst sizes               (default: "1000 10000"; "" for none)
#   BURST_KIB    size of each burst file   (default: 10)
#   BIG_MIB      size of the large file    (default: 1024)
#   BIG_SPARSE   1: the large file is sparse (truncate) instead of random data
#   BIG_RUNS     daemon and curl runs of the large file (default: 5)
#   IDLE_SECS    length of the idle run    (default: 30)
#   RESTART_FILES recorded, unchanged files a second daemon starts over
#                (default: 100000; 0 for none)
#   WAITING_FILES files waiting for the API that a daemon starts over and
#                sends again once it answers, beside the idle daemon with a
#                few waiting and the API down (default: 100000; 0 for none)
#   COMPARE_TREE a commit (d93ef1d, say) whose daemon is built too, from
#                `git archive` into BUILD_DIR/compare-<commit> (the work tree
#                and git's state are left alone), to take bursts in turn with
#                this one
#   COMPARE_DAEMON a daemon program to compare with, instead of COMPARE_TREE
#   COMPARE_FILES files in each compared burst (default: 10000)
#   COMPARE_RUNS bursts for each of the two daemons (default: 3)
#   KEEP_WORK    1: keep the work directory (daemon logs, receiver lines)
#   WORK_ROOT    where the work directory goes (default: /tmp; its file
#                system is part of what is measured)
#   LINK_RATE    a rate for tc (1gbit, say): the loopback of the benchmark's
#                network namespace is held to it, as a real link holds an
#                upload (default: loopback unheld)
#   HOST_NET     1: run on the machine's own network instead of a network
#                namespace of its own (default: 0), where packet sockets of
#                other programs on the loopback add to every packet's cost
#   RESULTS      1: after a run that went through, bench/RESULTS.md holds
#                what it printed (the machine, the tree, the settings and
#                the tables), under a short heading
set -euo pipefail
export LC_ALL=C
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

settings=(BUILD_DIR BURSTS BURST_KIB BIG_MIB BIG_SPARSE BIG_RUNS IDLE_SECS
  RESTART_FILES WAITING_FILES COMPARE_TREE COMPARE_DAEMON COMPARE_FILES COMPARE_RUNS
  KEEP_WORK WORK_ROOT LINK_RATE HOST_NET RESULTS)
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env="$(IFS=,; echo "${settings[*]}")" -- "$0" "$@"
fi
case "${RESULTS:-0}" in
  0 | 1) ;;
  *) echo "RESULTS is 0 or 1, not $RESULTS" >&2; exit 2 ;;
esac
case "${HOST_NET:-0}" in
  0) ;;
  1)
    if [ -n "${LINK_RATE:-}" ]; then
      echo "LINK_RATE holds the namespace's loopback; HOST_NET=1 has none" >&2
      exit 2
    fi ;;
  *) echo "HOST_NET is 0 or 1, not $HOST_NET" >&2; exit 2 ;;
esac
# The variables set for this run, as they were given (the script fills in
# some of them below).
given=""
for name in "${settings[@]}"; do
  if [ -n "${!name+set}" ]; then given+=" $name=\"${!name}\""; fi
done

# The total run time in the results counts from here, the build included.
started_us=${EPOCHREALTIME/./}
BUILD_DIR=${BUILD_DIR:-$repo_root/build-bench}

ensure_packages "${build_packages[@]}" curl util-linux iproute2

printf '\n== Building (Release) in %s\n' "$BUILD_DIR"
build_log=$(mktemp /tmp/velt-bench-build-XXXXXX.log)
if ! { cmake -S "$repo_root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$BUILD_DIR" --target velt-connect velt-bench; } >"$build_log" 2>&1; then
  tail -40 "$build_log"
  rm -f "$build_log"
  echo "build failed" >&2
  exit 1
fi
rm -f "$build_log"
echo "built $BUILD_DIR/velt-connect and $BUILD_DIR/velt-bench"

# build_compared COMMIT: builds that commit's daemon from an export of it and
# prints the program's path. A commit's files never change, so an export made
# before is kept, and its build only brought up to date.
build_compared() {
  local commit dir log
  commit=$(git -C "$repo_root" rev-parse --short "$1^{commit}") || return 1
  dir="$BUILD_DIR/compare-$commit"
  if [ ! -d "$dir/src" ]; then
    rm -rf "$dir/src.part"
    mkdir -p "$dir/src.part"
    git -C "$repo_root" archive "$commit" | tar -x -C "$dir/src.part" &&
      mv "$dir/src.part" "$dir/src" || return 1
  fi
  log=$(mktemp /tmp/velt-bench-build-XXXXXX.log)
  if ! { cmake -S "$dir/src" -B "$dir/build" -G Ninja \
           -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
         cmake --build "$dir/build" --target velt-connect; } >"$log" 2>&1; then
    tail -40 "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
  echo "$dir/build/velt-connect"
}

if [ -n "${COMPARE_TREE:-}" ] && [ -z "${COMPARE_DAEMON:-}" ]; then
  printf '\n== Building the daemon of %s to compare with\n' "$COMPARE_TREE"
  COMPARE_DAEMON=$(build_compared "$COMPARE_TREE") || {
    echo "building $COMPARE_TREE failed" >&2
    exit 1
  }
  echo "built $COMPARE_DAEMON"
fi

# The results file is no part of what is measured: a run that rewrote it
# leaves the tree as clean as it was.
tree="$(git -C "$repo_root" rev-parse --short HEAD 2>/dev/null || echo '?')"
git -C "$repo_root" diff --quiet HEAD -- . ':(exclude)bench/RESULTS.md' \
  2>/dev/null || tree+=" (with uncommitted changes)"

args=(--daemon "$BUILD_DIR/velt-connect" --tree "$tree" --started-us "$started_us")
# "" is a value of its own for BURSTS (no bursts); empty means unset for the rest.
[ -n "${BURSTS+set}" ] && args+=(--bursts "$BURSTS")
[ -n "${BURST_KIB:-}" ] && args+=(--burst-kib "$BURST_KIB")
[ -n "${BIG_MIB:-}" ] && args+=(--big-mib "$BIG_MIB")
[ -n "${BIG_SPARSE:-}" ] && args+=(--big-sparse "$BIG_SPARSE")
[ -n "${BIG_RUNS:-}" ] && args+=(--big-runs "$BIG_RUNS")
[ -n "${IDLE_SECS:-}" ] && args+=(--idle-secs "$IDLE_SECS")
[ -n "${RESTART_FILES:-}" ] && args+=(--restart-files "$RESTART_FILES")
[ -n "${WAITING_FILES:-}" ] && args+=(--waiting-files "$WAITING_FILES")
[ -n "${COMPARE_DAEMON:-}" ] && args+=(--compare-daemon "$COMPARE_DAEMON")
[ -n "${COMPARE_FILES:-}" ] && args+=(--compare-files "$COMPARE_FILES")
[ -n "${COMPARE_RUNS:-}" ] && args+=(--compare-runs "$COMPARE_RUNS")
[ -n "${KEEP_WORK:-}" ] && args+=(--keep-work "$KEEP_WORK")
[ -n "${WORK_ROOT:-}" ] && args+=(--work-root "$WORK_ROOT")

print_settings() {
  printf '\n== Settings\nenvironment:%s\n' "${given:- none (the defaults)}"
}

# run_bench: runs velt-bench in place of the shell that calls it: in a
# network namespace of its own (its loopback up, nothing else on it), so that
# no other program's packet sockets on the machine's loopback cost the
# daemon's packets CPU time, and with LINK_RATE its loopback held to that
# rate; HOST_NET=1 keeps the machine's network instead.
run_bench() {
  if [ "${HOST_NET:-0}" = 1 ]; then
    printf '\n== Network: the machine'"'"'s own loopback (HOST_NET=1)\n'
    exec "$BUILD_DIR/velt-bench" "${args[@]}"
  fi
  if [ -z "${LINK_RATE:-}" ]; then
    printf '\n== Network: a namespace of its own, loopback unheld\n'
  else
    # A token bucket on the namespace's own loopback; its burst and queue
    # are large enough for the rate not to drop packets at 10gbit.
    printf '\n== Network: a namespace of its own, loopback held to %s (tc tbf)\n' \
      "$LINK_RATE"
  fi
  exec unshare --net -- bash -c '
    set -e
    ip link set lo up
    if [ -n "$1" ]; then
      tc qdisc add dev lo root tbf rate "$1" burst 8mb latency 100ms
    fi
    shift
    exec "$@"' bash "${LINK_RATE:-}" "$BUILD_DIR/velt-bench" "${args[@]}"
}

if [ "${RESULTS:-0}" = 0 ]; then
  print_settings
  run_bench
fi

# What the run prints goes to the terminal as it comes and to the results
# file once the run went through; a failed run leaves the file as it was.
results="$repo_root/bench/RESULTS.md"
printed=$(mktemp /tmp/velt-bench-results-XXXXXX)
status=0
{ print_settings; run_bench; } | tee "$printed" || status=$?
if [ "$status" -ne 0 ]; then
  rm -f "$printed"
  echo "the run failed; $results is left as it was" >&2
  exit "$status"
fi
{
  printf '# Benchmark results\n\n'
  printf 'What `RESULTS=1 bench/daemon_bench.sh` printed on its last run;\n'
  printf '[README.md](README.md) says which part and row answers which question.\n\n'
  printf '```text\n'
  sed '1{/^$/d;}' "$printed"
  printf '```\n'
} >"$results.part"
rm -f "$printed"
# Owned like the tree, not by root when sudo ran the script.
chown --reference="$repo_root/bench" "$results.part"
mv "$results.part" "$results"
printf '\nwrote %s\n' "$results"
