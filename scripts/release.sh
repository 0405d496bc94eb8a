#!/usr/bin/env bash
# Builds the release binaries, named as `velt-connect update` downloads them,
# into dist/VERSION/: velt-connect-arm64 (a Raspberry Pi on a 64-bit OS),
# velt-connect-arm (a Raspberry Pi 2 or later on a 32-bit OS) and
# velt-connect-amd64 (x86-64), stripped, and beside them the manual page,
# velt-connect.8. With a private key file, each executable is signed with
# scripts/sign-release.sh and gets its .sig beside it (the manual page is not
# signed: `update` never downloads it); publish the directory under the
# registry's download path for that version (and for "latest"). Extra cmake
# settings, such as the registry address and the public key, come from the
# environment:
#   VELT_REGISTRY_URL=https://... VELT_UPDATE_PUBLIC_KEY=... \
#     scripts/release.sh v1.2.3 release-key.pem
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

version="${1:?usage: $0 VERSION [PRIVATE_KEY.pem]}"
key="${2:-}"
out="$repo_root/dist/$version"

ensure_packages "${build_packages[@]}" binutils-aarch64-linux-gnu \
  binutils-arm-linux-gnueabihf
ensure_cross_toolchain arm64
ensure_cross_toolchain armhf
mkdir -p "$out"

settings=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF)
[ -n "${VELT_REGISTRY_URL:-}" ] && settings+=("-DVELT_REGISTRY_URL=$VELT_REGISTRY_URL")
[ -n "${VELT_UPDATE_PUBLIC_KEY:-}" ] && settings+=("-DVELT_UPDATE_PUBLIC_KEY=$VELT_UPDATE_PUBLIC_KEY")

build_one() {
  local arch="$1" strip="$2"
  shift 2
  local dir="$repo_root/build-release-$arch"
  configure_and_build "$dir" "${settings[@]}" "$@" >/dev/null
  "$strip" -o "$out/velt-connect-$arch" "$dir/velt-connect"
  if [ -n "$key" ]; then
    "$repo_root/scripts/sign-release.sh" "$out/velt-connect-$arch" "$key"
  fi
}

build_one arm64 aarch64-linux-gnu-strip \
  -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/aarch64-linux-gnu.cmake"
build_one arm arm-linux-gnueabihf-strip \
  -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/arm-linux-gnueabihf.cmake"
build_one amd64 strip
install -m 0644 "$repo_root/docs/velt-connect.8" "$out/velt-connect.8"

echo "Release $version in $out:"
ls -l "$out"
