#!/usr/bin/env bash
# Builds the program and runs every test.
#   scripts/test.sh             the normal build
#   scripts/test.sh --sanitize  once with AddressSanitizer and
#                               UndefinedBehaviorSanitizer, once with
#                               ThreadSanitizer
#   scripts/test.sh --arch arm64  a cross build for 64-bit ARM, its tests run
#                               under user-mode emulation
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mode=plain
case "${1:-} ${2:-}" in
  " ") ;;
  "--sanitize ") mode=sanitize ;;
  "--arch arm64") mode=arm64 ;;
  *) echo "usage: $0 [--sanitize | --arch arm64]" >&2; exit 2 ;;
esac

ensure_packages "${build_packages[@]}" "${test_packages[@]}"

run_suite() {
  local dir="$1"
  shift
  configure_and_build "$dir" "$@"
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j2
}

if [ "$mode" = plain ]; then
  run_suite "$repo_root/build"
elif [ "$mode" = arm64 ]; then
  ensure_arm64_toolchain
  run_suite "$repo_root/build-arm64" \
    -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/aarch64-linux-gnu.cmake"
  echo "$("$repo_root/build-arm64/velt-connect" version | tail -n 1)"
else
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  run_suite "$repo_root/build-asan" -DVELT_SANITIZE=address,undefined \
    -DCMAKE_BUILD_TYPE=Debug
  run_suite "$repo_root/build-tsan" -DVELT_SANITIZE=thread \
    -DCMAKE_BUILD_TYPE=Debug
fi
