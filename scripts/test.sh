#!/usr/bin/env bash
# Builds the program and runs every test.
#   scripts/test.sh             the normal build
#   scripts/test.sh --quick     the same without the tests labelled slow
#                               (the 4 GiB file, the hostile peers); goes
#                               with --sanitize and --arch too
#   scripts/test.sh --sanitize  once with AddressSanitizer and
#                               UndefinedBehaviorSanitizer, once with
#                               ThreadSanitizer
#   scripts/test.sh --arch arm64  a cross build for 64-bit ARM, its tests run
#                               under user-mode emulation
#   scripts/test.sh --arch arm  the same for 32-bit ARM (armhf)
#   scripts/test.sh --fuzz SECONDS  the fuzz targets of fuzz/ built with clang
#                               and libFuzzer: each replays its seed corpus,
#                               then runs for SECONDS seconds
#   scripts/test.sh --system [amd64|arm64]  the service on a real systemd: a
#                               Debian 12 box booted with systemd-nspawn
#                               (tests/system/), by default of this machine's
#                               architecture; needs root
#   scripts/test.sh --build-only [MODE]  builds what the mode's tests need
#                               (for --system also the box's root file
#                               system) and runs nothing; the same mode run
#                               again then only tests (CI builds one stage
#                               while the tests of another wait on real time)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
  echo "usage: $0 [--quick | --build-only] [--sanitize | --arch arm64|arm |" \
    "--fuzz SECONDS | --system [amd64|arm64]]" >&2
  exit 2
}

# set_mode MODE: one mode at most.
mode=plain
set_mode() {
  [ "$mode" = plain ] || usage
  mode="$1"
}

quick=false
build_only=false
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=true ;;
    --build-only) build_only=true ;;
    --sanitize) set_mode sanitize ;;
    --arch)
      set_mode cross
      case "${2:-}" in
        arm64 | arm) cross_arch="$2" ;;
        *) usage ;;
      esac
      shift ;;
    --fuzz)
      set_mode fuzz
      fuzz_seconds="${2:-}"
      if [ $# -gt 1 ]; then shift; fi ;;
    --system)
      set_mode system
      system_arch="$(dpkg --print-architecture)"
      if [ $# -gt 1 ] && [[ "$2" != --* ]]; then
        system_arch="$2"
        shift
      fi ;;
    *) usage ;;
  esac
  shift
done
if [ "$quick" = true ] && { [ "$mode" = fuzz ] || [ "$mode" = system ]; }; then
  echo "$0: --quick goes with the test suites, not with --$mode" >&2
  exit 2
fi
if [ "$quick" = true ] && [ "$build_only" = true ]; then
  echo "$0: --quick chooses tests, and --build-only runs none" >&2
  exit 2
fi
if [ "$mode" = fuzz ] && ! [[ "$fuzz_seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "$0: --fuzz needs a whole number of seconds, not \"$fuzz_seconds\"" >&2
  exit 2
fi
if [ "$mode" = system ]; then
  case "$system_arch" in
    amd64 | arm64) ;;
    *) echo "$0: --system takes amd64 or arm64, not \"$system_arch\"" >&2
       exit 2 ;;
  esac
  if [ "$(id -u)" -ne 0 ]; then
    echo "$0: --system boots a box with systemd-nspawn: run it as root" >&2
    exit 1
  fi
fi

ensure_packages "${build_packages[@]}" "${test_packages[@]}"

# In CI (CI=true) a compiler warning fails the build; elsewhere it does
# not, even in a build directory that CI configured before.
werror=(-DVELT_WERROR=OFF)
if [ "${CI:-}" = true ]; then
  werror=(-DVELT_WERROR=ON)
fi

# --quick leaves out the tests labelled slow (CMakeLists.txt).
labels=()
if [ "$quick" = true ]; then
  labels=(-LE slow)
fi

run_suite() {
  local dir="$1" status=0
  shift
  configure_and_build "$dir" "$@" "${werror[@]}"
  [ "$build_only" = false ] || return 0
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$(nproc)" \
    "${labels[@]}" | tee "$dir/ctest.log" || status=$?
  report_skipped "$dir" || status=1
  return "$status"
}

# report_skipped DIR: names the tests of the last run in DIR that skipped
# themselves (those that need root: private mount namespaces, the fixed
# system paths), why, and the command that runs them.
report_skipped() {
  local dir="$1" names suites filter
  names=$(sed -n 's/^[[:space:]]*[0-9][0-9]* - \([^ ]*\) (Skipped)$/\1/p' \
    "$dir/ctest.log")
  [ -n "$names" ] || return 0
  suites=$(sed 's/\..*//' <<<"$names" | sort -u | paste -sd' ')
  filter="^($(paste -sd'|' <<<"$names"))\$"
  if [ "$(id -u)" -eq 0 ]; then
    echo "test.sh: $(wc -l <<<"$names") tests skipped themselves ($suites);" \
      "their output says why: ctest --test-dir $dir -V -R '$filter'"
    return 0
  fi
  echo "test.sh: $(wc -l <<<"$names") tests skipped themselves ($suites):" \
    "they need root for private mount namespaces and the system's fixed paths."
  echo "test.sh: run them with: sudo ctest --test-dir $dir -R '$filter'"
}

# run_fuzz SECONDS: builds the fuzz targets, replays each one's seed corpus
# (fuzz/corpus/NAME/), then fuzzes it for SECONDS seconds on a scratch copy of
# that corpus, so the tree's corpus gains nothing. A crash input is written to
# the scratch directory, which is then kept and named; the run fails.
run_fuzz() {
  local seconds="$1" dir="$repo_root/build-fuzz" scratch corpus name bin work
  local passed=0 failed=0
  ensure_packages "${fuzz_packages[@]}"
  CC=clang CXX=clang++ configure_and_build "$dir" -DVELT_FUZZ=ON \
    -DBUILD_TESTING=OFF
  [ "$build_only" = false ] || return 0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/velt-fuzz.XXXXXX")
  for corpus in "$repo_root"/fuzz/corpus/*/; do
    name=$(basename "$corpus")
    bin="$dir/fuzz_$name"
    work="$scratch/$name"
    mkdir -p "$work"
    cp -R "$corpus" "$work/corpus"
    if ! "$bin" -artifact_prefix="$work/" "$corpus"* >"$work/replay.log" 2>&1
    then
      tail -n 30 "$work/replay.log" >&2
      echo "fuzz_$name: the seed $(sed -n 's/^Running: //p' \
        "$work/replay.log" | tail -n 1) fails; log $work/replay.log" >&2
      failed=$((failed + 1))
    elif ! "$bin" -max_total_time="$seconds" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" \
        >"$work/fuzz.log" 2>&1; then
      tail -n 30 "$work/fuzz.log" >&2
      echo "fuzz_$name: failed; log $work/fuzz.log; input:" \
        "$(find "$work" -maxdepth 1 -type f -name '*-*' ! -name '*.log')" >&2
      failed=$((failed + 1))
    else
      echo "fuzz_$name: $(sed -n 's/^stat::number_of_executed_units: *//p' \
        "$work/fuzz.log") runs, $(sed -n \
        's/^stat::average_exec_per_sec: *//p' "$work/fuzz.log") exec/s"
      passed=$((passed + 1))
    fi
  done
  if [ "$failed" -eq 0 ]; then
    rm -rf "$scratch"
  else
    echo "fuzz: logs and crash inputs kept in $scratch" >&2
  fi
  echo "fuzz: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

if [ "$mode" = plain ]; then
  run_suite "$repo_root/build"
elif [ "$mode" = cross ]; then
  if [ "$cross_arch" = arm64 ]; then
    ensure_cross_toolchain arm64
    toolchain=aarch64-linux-gnu
  else
    ensure_cross_toolchain armhf
    toolchain=arm-linux-gnueabihf
  fi
  # Tests that measure a process's memory skip that figure, and the one that
  # looks in /proc for where the daemon waits skips itself: under user-mode
  # emulation both are the emulator's.
  export VELT_TEST_EMULATED=1
  run_suite "$repo_root/build-$cross_arch" \
    -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/$toolchain.cmake"
  if [ "$build_only" = false ]; then
    echo "$("$repo_root/build-$cross_arch/velt-connect" version | tail -n 1)"
  fi
elif [ "$mode" = fuzz ]; then
  run_fuzz "$fuzz_seconds"
elif [ "$mode" = system ]; then
  source "$repo_root/tests/system/box.sh"
  run_system "$system_arch"
else
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  run_suite "$repo_root/build-asan" -DVELT_SANITIZE=address,undefined \
    -DCMAKE_BUILD_TYPE=Debug
  run_suite "$repo_root/build-tsan" -DVELT_SANITIZE=thread \
    -DCMAKE_BUILD_TYPE=Debug
fi
