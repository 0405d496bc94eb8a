#!/usr/bin/env bash
# Builds the program and runs every test.
#   scripts/test.sh             the normal build
#   scripts/test.sh --sanitize  once with AddressSanitizer and
#                               UndefinedBehaviorSanitizer, once with
#                               ThreadSanitizer
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mode=plain
case "${1:-}" in
  "") ;;
  --sanitize) mode=sanitize ;;
  *) echo "usage: $0 [--sanitize]" >&2; exit 2 ;;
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
else
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  run_suite "$repo_root/build-asan" -DVELT_SANITIZE=address,undefined \
    -DCMAKE_BUILD_TYPE=Debug
  run_suite "$repo_root/build-tsan" -DVELT_SANITIZE=thread \
    -DCMAKE_BUILD_TYPE=Debug
fi
