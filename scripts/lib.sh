# Shared by the project's scripts: where the repository is, and installing the
# Debian packages a script needs when they are missing.

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# ensure_packages PKG...: installs the missing ones with apt-get (as root, or
# through sudo).
ensure_packages() {
  local missing=() pkg name arch native
  native=$(dpkg --print-architecture)
  for pkg in "$@"; do
    # "name" means the machine's own architecture (or "all"); "name:arch"
    # that architecture.
    name="${pkg%%:*}"
    arch="${pkg#*:}"
    [ "$arch" = "$pkg" ] && arch="$native"
    if ! dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null |
        grep -Eq "^($arch|all) install ok installed$"; then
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
  libcurl4-openssl-dev libssl-dev zlib1g-dev libcpp-httplib-dev libsystemd-dev
  libsqlite3-dev libxxhash-dev prometheus-cpp-dev)
test_packages=(bash zsh fish openssl systemd man-db groff-base prometheus
  sqlite3)
# Those of the fuzz targets (clang and libFuzzer), and those that make and
# boot the system boxes.
fuzz_packages=(clang libclang-rt-dev)
box_host_packages=(debootstrap systemd-container)

# configure_and_build DIR [CMAKE ARGS...]: holds DIR's lock meanwhile, so
# that two scripts on one build directory at once (the stages of CI) take
# their turns.
configure_and_build() {
  local dir="$1"
  shift
  mkdir -p "$dir"
  (
    flock 9
    cmake -S "$repo_root" -B "$dir" -G Ninja "$@" >/dev/null || exit
    cmake --build "$dir"
  ) 9>"$dir/.build-lock"
}

# ensure_cross_toolchain DEBARCH: the cross compiler, the DEBARCH (arm64 or
# armhf) libraries (multiarch) and user-mode emulation, registered with the
# kernel so that the test programs run when started like any other (also
# inside mount namespaces).
ensure_cross_toolchain() {
  local arch="$1" triple qemu sudo=()
  case "$arch" in
    arm64) triple=aarch64-linux-gnu qemu=qemu-aarch64 ;;
    armhf) triple=arm-linux-gnueabihf qemu=qemu-arm ;;
    *) echo "ensure_cross_toolchain: no toolchain for $arch" >&2; return 1 ;;
  esac
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    "${sudo[@]}" dpkg --add-architecture "$arch"
    "${sudo[@]}" apt-get update >/dev/null
  fi
  ensure_packages "g++-$triple" "libcurl4-openssl-dev:$arch" \
    "libssl-dev:$arch" "zlib1g-dev:$arch" "libgtest-dev:$arch" \
    "libgmock-dev:$arch" "libcpp-httplib-dev:$arch" "libsystemd-dev:$arch" \
    "libsqlite3-dev:$arch" "libxxhash-dev:$arch" \
    "libprometheus-cpp-core1.0:$arch" \
    qemu-user-static binfmt-support
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    "${sudo[@]}" mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  if [ ! -e "/proc/sys/fs/binfmt_misc/$qemu" ]; then
    "${sudo[@]}" update-binfmts --enable "$qemu" >/dev/null 2>&1 || true
  fi
}

ensure_arm64_toolchain() { ensure_cross_toolchain arm64; }

# daemon_with_config BIN CONFIG SCRATCH [STATE]: runs `BIN daemon` (in the
# foreground; callers put it in the background) with CONFIG as
# /etc/tarvon-velt-connect.json, inside a private mount namespace whose /etc,
# /var/lib and /run are copy-on-write overlays with their changes on a tmpfs
# mounted at the empty directory SCRATCH: the machine's own /etc,
# /var/lib/velt-connect and /run/velt-connect are never touched. With STATE
# (a directory), the daemon keeps its record there, as
# /var/lib/velt-connect, instead of on the tmpfs. The daemon keeps the
# process (run it in a background subshell): its PID is that of the
# subshell the caller started.
daemon_with_config() {
  exec unshare --mount --propagation private sh -c '
    set -e
    mount -t tmpfs tmpfs "$1"
    mkdir "$1/u" "$1/w" "$1/uv" "$1/wv" "$1/ur" "$1/wr"
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/u,workdir=$1/w" /etc
    mount -t overlay overlay \
      -o "lowerdir=/var/lib,upperdir=$1/uv,workdir=$1/wv" /var/lib
    mount -t overlay overlay -o "lowerdir=/run,upperdir=$1/ur,workdir=$1/wr" /run
    if [ -n "$4" ]; then
      mkdir -p /var/lib/velt-connect
      mount --bind "$4" /var/lib/velt-connect
    fi
    cp "$2" /etc/tarvon-velt-connect.json
    exec "$3" daemon' sh "$3" "$2" "$1" "${4:-}"
}
