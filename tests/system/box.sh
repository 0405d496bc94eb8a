# The service on a real systemd: a minimal Debian 12 root file system booted
# with systemd-nspawn (systemd as PID 1, its own loopback network only), in
# which tests/system/scenario.sh runs as a one-shot unit and ends the box with
# its result. Sourced by scripts/test.sh (--system ARCH) after lib.sh.
#
# The root file system is made once per architecture and package list with
# debootstrap and kept as a tarball in the build directory; the unpacked tree
# beside it is booted with --volatile=overlay, so no run ever changes it.

box_suite=bookworm
# What the box holds beyond minbase: systemd as PID 1, the libraries the
# program links (libcurl, SQLite for the record of deliveries, libxxhash for
# the digests it keeps and prometheus-cpp's core for its metrics file), curl
# for `update` and for reading node_exporter's page, the CA store, openssl,
# which serves the update registry over https inside the box, and Debian's
# node_exporter, which serves the metrics file as the guide sets it up.
box_packages=(systemd systemd-sysv dbus libcurl4 libsqlite3-0 libxxhash0
  libprometheus-cpp-core1.0 curl ca-certificates openssl
  prometheus-node-exporter)

# The one-shot unit that runs the scenario once the box has booted; it ends
# the box with the scenario's status. The scenario is bind-mounted at /velt.
box_unit='[Unit]
Description=velt-connect system scenario
After=multi-user.target
ConditionPathExists=/velt/scenario.sh
SuccessAction=exit
FailureAction=exit

[Service]
Type=oneshot
ExecStart=/velt/scenario.sh
StandardOutput=journal+console
StandardError=journal+console
TimeoutStartSec=1500

[Install]
WantedBy=multi-user.target
'

# debian_mirror: the Debian mirror this machine's apt uses (deb822 sources or
# sources.list), or deb.debian.org.
debian_mirror() {
  local uri
  # deb822: the first "deb" record whose suites hold the suite itself.
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v suite="$box_suite" '
    BEGIN { RS = "" }
    $0 ~ "(^|\n)Types:[^\n]*[ \t]deb([ \t\n]|$)" &&
    $0 ~ "(^|\n)Suites:[^\n]*[ \t]" suite "([ \t\n]|$)" &&
    match($0, "(^|\n)URIs:[ \t]*[^ \t\n]+") {
      uri = substr($0, RSTART, RLENGTH)
      sub(/.*URIs:[ \t]*/, "", uri)
      print uri
      exit
    }')
  if [ -z "$uri" ]; then
    uri=$(awk -v suite="$box_suite" '$1 == "deb" && $3 == suite { print $2; exit }' \
      /etc/apt/sources.list 2>/dev/null || true)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

# box_tree ARCH DIR: prints the path of an unpacked root file system for ARCH
# under DIR, making it (and its cached tarball) when it is missing. The key
# covers everything that goes into the tree.
box_tree() {
  local arch="$1" dir="$2" key tarball tree mirror work
  key=$(printf '%s\n' "$arch" "$box_suite" "${box_packages[@]}" "$box_unit" |
    sha256sum | cut -c1-16)
  tarball="$dir/rootfs-$arch-$key.tar"
  tree="$dir/rootfs-$arch-$key"
  mkdir -p "$dir"
  if [ ! -f "$tarball" ]; then
    # Trees made from an older package list or unit are of no more use.
    rm -rf "$dir/rootfs-$arch-"*
    mirror=$(debian_mirror)
    work=$(mktemp -d "$dir/debootstrap.XXXXXX")
    echo "box: making the $arch root file system from $mirror" >&2
    local include
    include=$(IFS=,; echo "${box_packages[*]}")
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
      debootstrap --variant=minbase --arch="$arch" --include="$include" \
        "$box_suite" "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { tail -n 20 "$work/debootstrap.log" >&2; return 1; }
    else
      # Another architecture: the second stage runs its programs through
      # user-mode emulation (binfmt_misc with a fixed interpreter).
      debootstrap --foreign --variant=minbase --arch="$arch" \
        --include="$include" "$box_suite" "$work/root" "$mirror" \
        >"$work/debootstrap.log" 2>&1 &&
        chroot "$work/root" /debootstrap/debootstrap --second-stage \
          >>"$work/debootstrap.log" 2>&1 ||
        { tail -n 20 "$work/debootstrap.log" >&2; return 1; }
    fi
    # debootstrap copied this machine's name and resolver; the box has its
    # own name and no network beyond loopback.
    echo velt-box >"$work/root/etc/hostname"
    printf '127.0.0.1\tlocalhost velt-box\n::1\tlocalhost\n' \
      >"$work/root/etc/hosts"
    : >"$work/root/etc/resolv.conf"
    rm -rf "$work/root/var/cache/apt/archives/"*.deb
    # No login prompt on the console: the console shows the scenario.
    ln -sf /dev/null "$work/root/etc/systemd/system/console-getty.service"
    printf '%s' "$box_unit" >"$work/root/etc/systemd/system/velt-scenario.service"
    mkdir -p "$work/root/etc/systemd/system/multi-user.target.wants"
    ln -sf ../velt-scenario.service \
      "$work/root/etc/systemd/system/multi-user.target.wants/velt-scenario.service"
    tar -C "$work/root" --numeric-owner -cf "$tarball.part" .
    mv "$tarball.part" "$tarball"
    rm -rf "$work"
  fi
  if [ ! -d "$tree" ]; then
    rm -rf "$tree.part"
    mkdir "$tree.part"
    tar -C "$tree.part" --numeric-owner -xf "$tarball"
    mv "$tree.part" "$tree"
  fi
  echo "$tree"
}

# box_stage ARCH BUILD STAGE: puts what the scenario needs into STAGE: the
# program built with the test update key (the one installed), the program
# without it (the release that `update` fetches, signed with the test key),
# the receiver, the scenario, the guide's hardening drop-in as the guide
# gives it (hardening.conf), and a throwaway CA with a certificate for the
# registry's name. Fails when the guide holds no drop-in.
box_stage() {
  local arch="$1" build="$2" stage="$3" registry
  rm -rf "$stage"
  mkdir -p "$stage/tls"
  cp "$build/velt-connect-testkey" "$stage/velt-connect"
  cp "$build/velt-receiver" "$stage/velt-receiver"
  cp "$repo_root/tests/system/scenario.sh" "$stage/scenario.sh"
  # The ```ini block on the line after the drop-in's marker comment.
  if ! awk -v out="$stage/hardening.conf" '
    state == 0 && /^<!-- hardening-drop-in: / { state = 1; next }
    state == 1 { if ($0 != "```ini") exit 3; state = 2; next }
    state == 2 && $0 == "```" { state = 3; exit }
    state == 2 { print > out }
    END { if (state != 3) exit 3 }
  ' "$repo_root/docs/admin.md" || [ ! -s "$stage/hardening.conf" ]; then
    echo "box: docs/admin.md has no \`\`\`ini block, closed, on the line" \
      "after its \"<!-- hardening-drop-in: \" line" >&2
    return 1
  fi
  registry="$stage/registry/api/packages/kq-admin/generic/tarvon-velt-connect/latest"
  mkdir -p "$registry"
  cp "$build/velt-connect" "$registry/velt-connect-$arch"
  "$repo_root/scripts/sign-release.sh" "$registry/velt-connect-$arch" \
    "$build/update-test-key.pem" >/dev/null
  (
    cd "$stage/tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -days 2 -subj "/CN=velt box test CA" -keyout ca.key -out ca.pem \
      2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -subj "/CN=registry.invalid" -keyout registry.key -out registry.csr \
      2>/dev/null
    printf 'subjectAltName=DNS:registry.invalid\n' >ext.cnf
    openssl x509 -req -in registry.csr -CA ca.pem -CAkey ca.key \
      -CAcreateserial -days 2 -extfile ext.cnf -out registry.pem 2>/dev/null
    rm -f ca.key registry.csr ext.cnf ca.srl
  )
  echo "$arch" >"$stage/arch"
}

# run_system ARCH: builds, makes the box and runs the scenario in it; with
# --build-only (test.sh) it builds and makes the box, and boots nothing. The
# root file system is made while the program builds.
run_system() {
  local arch="$1" build tree stage results status started t0 t1 t2
  local host_arch cmake_args=() maker made=0 built=0
  host_arch=$(dpkg --print-architecture)
  ensure_packages "${box_host_packages[@]}"
  if [ "$arch" = "$host_arch" ]; then
    build="$repo_root/build"
  else
    ensure_arm64_toolchain
    build="$repo_root/build-arm64"
    cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/aarch64-linux-gnu.cmake")
  fi

  mkdir -p "$build/box"
  t0=$(date +%s.%N)
  (
    box_tree "$arch" "$build/box" >"$build/box/tree.part"
    date +%s.%N >>"$build/box/tree.part"
    mv "$build/box/tree.part" "$build/box/tree"
  ) &
  maker=$!
  configure_and_build "$build" "${cmake_args[@]}" "${werror[@]}" || built=$?
  wait "$maker" || made=$?
  [ "$built" -eq 0 ] || return "$built"
  if [ "$made" -ne 0 ]; then
    echo "box: no $arch root file system" >&2
    return "$made"
  fi
  tree=$(sed -n 1p "$build/box/tree")
  t1=$(sed -n 2p "$build/box/tree")
  rm -f "$build/box/tree"
  if [ "$build_only" = true ]; then
    awk -v a="$t0" -v b="$t1" -v arch="$arch" 'BEGIN {
      printf "box: %s: root file system %.1f s\n", arch, b - a }'
    return 0
  fi
  stage="$build/box/stage-$arch"
  results="$build/box/results-$arch"
  box_stage "$arch" "$build" "$stage" || return 1
  rm -rf "$results"
  mkdir -p "$results"

  # Without systemd on this machine nspawn can neither register the box nor
  # make a scope for it. On a /run that is no tmpfs nspawn leaves its state
  # in /run/systemd/nspawn behind (and refuses to remove it): it gets a tmpfs
  # of its own there, in a mount namespace of this run's own.
  local nspawn_opts=() wrap=() had_nspawn_dir=1
  if [ ! -d /run/systemd/system ]; then
    nspawn_opts=(--register=no --keep-unit)
  fi
  if [ "$(stat -f -c %T /run)" != tmpfs ]; then
    [ -e /run/systemd/nspawn ] || had_nspawn_dir=0
    mkdir -p /run/systemd/nspawn
    wrap=(unshare --mount --propagation private sh -c \
      'mount -t tmpfs tmpfs /run/systemd/nspawn && exec "$@"' sh)
  fi

  echo "box: booting the $arch box (log: $results/console.log)"
  t2=$(date +%s.%N)
  status=0
  # The box ends itself when the scenario ends; the limit is for a box
  # that never does.
  timeout --kill-after=30 1800 "${wrap[@]}" systemd-nspawn --quiet -D "$tree" \
    --machine="velt-box-$arch" -b --private-network --volatile=overlay \
    "${nspawn_opts[@]}" --bind-ro="$stage:/velt" --bind="$results:/results" \
    </dev/null >"$results/console.log" 2>&1 || status=$?
  local t3
  t3=$(date +%s.%N)
  [ "$had_nspawn_dir" = 1 ] || rmdir /run/systemd/nspawn 2>/dev/null || true

  if [ -f "$results/scenario.log" ]; then
    cat "$results/scenario.log"
  fi
  started=$(cat "$results/started" 2>/dev/null || echo "$t3")
  if [ "$status" -ne 0 ] || [ "$(cat "$results/status" 2>/dev/null)" != 0 ]; then
    echo "box: the $arch scenario failed (box status $status); the end of" \
      "the box's console:" >&2
    tail -n 60 "$results/console.log" >&2
    echo "box: whole console log: $results/console.log" >&2
    return 1
  fi
  awk -v a="$t0" -v b="$t1" -v c="$t2" -v s="$started" -v d="$t3" \
    -v arch="$arch" 'BEGIN {
      printf "box: %s: root file system %.1f s, boot %.1f s, scenario %.1f s\n",
        arch, b - a, s - c, d - s }'
  echo "box: disk: $(du -sh "$tree" | cut -f1) tree," \
    "$(du -sh "$build/box/"rootfs-"$arch"-*.tar | head -n 1 | cut -f1) tarball"
}
