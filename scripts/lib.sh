# Shared by the project's scripts: where the repository is, and installing the
# Debian packages a script needs when they are missing.

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# ensure_packages PKG...: installs the missing ones with apt-get (as root, or
# through sudo).
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "need root to install: ${missing[*]}" >&2; return 1; }
    sudo=(sudo)
  fi
  echo "Installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; then
    "${sudo[@]}" apt-get update >/dev/null
    "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# The packages that building and testing need.
build_packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libcpp-httplib-dev)
test_packages=(bash zsh fish openssl systemd)

# configure_and_build DIR [CMAKE ARGS...]
configure_and_build() {
  local dir="$1"
  shift
  cmake -S "$repo_root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
}
