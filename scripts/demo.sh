#!/usr/bin/env bash
# Builds velt-connect and shows what it offers. The watch daemon is not part
# of this build yet; until then the demonstration is the command line itself.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${build_packages[@]}"
configure_and_build "$repo_root/build" >/dev/null
bin="$repo_root/build/velt-connect"

show() {
  printf '\n$ velt-connect %s\n' "$*"
  "$bin" "$@" || true
}

echo "velt-connect is built at $bin."
show version
show --help
show stat
