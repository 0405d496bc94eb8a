#!/usr/bin/env bash
# Measures the velt-connect daemon against a local receiver on 127.0.0.1:
#   1. bursts of small PDFs (1,000 and 10,000 files of 10 KiB by default):
#      latency after the last write, lost / duplicated / quarantined files,
#      peak threads and memory;
#   2. one large file (1 GiB by default): upload time after the 2 s debounce
#      next to curl posting a copy written the same way, and the daemon's
#      peak memory;
#   3. the idle daemon: memory, CPU time and context switches over 30 s.
# Each run gets a fresh daemon (and receiver), so peaks are per run. The
# daemon reads /etc/tarvon-velt-connect.json; it gets one inside a private
# mount namespace with a copy-on-write /etc on a tmpfs, so the machine's own
# /etc is never touched. Needs root (or sudo). Prints figures, asserts
# nothing.
#
# Environment (all optional):
#   BUILD_DIR    build directory           (default: <repo>/build-bench)
#   BURSTS       burst sizes               (default: "1000 10000"; "" for none)
#   BURST_KIB    size of each burst file   (default: 10)
#   BIG_MIB      size of the large file    (default: 1024)
#   BIG_SPARSE   1: the large file is sparse (truncate) instead of random data
#   BIG_RUNS     daemon and curl runs of the large file (default: 5)
#   IDLE_SECS    length of the idle run    (default: 30)
#   KEEP_WORK    1: keep the work directory (logs, receiver output)
#   WORK_ROOT    where the work directory goes (default: /tmp; its file
#                system is part of what is measured)
set -euo pipefail
export LC_ALL=C
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=BUILD_DIR,BURSTS,BURST_KIB,BIG_MIB,BIG_SPARSE,BIG_RUNS,IDLE_SECS,KEEP_WORK,WORK_ROOT -- "$0" "$@"
fi

BUILD_DIR=${BUILD_DIR:-$repo_root/build-bench}
BURSTS=${BURSTS-"1000 10000"}
BURST_KIB=${BURST_KIB:-10}
BIG_MIB=${BIG_MIB:-1024}
BIG_SPARSE=${BIG_SPARSE:-0}
BIG_RUNS=${BIG_RUNS:-5}
IDLE_SECS=${IDLE_SECS:-30}
KEEP_WORK=${KEEP_WORK:-0}
WORK_ROOT=${WORK_ROOT:-/tmp}
DEBOUNCE_US=2000000
POLL=0.05        # receiver output polled every 50 ms
SAMPLE=0.1       # daemon threads / RSS sampled every 100 ms

script_start=${EPOCHREALTIME/./}

# ---------------------------------------------------------------- helpers

now_us() { now=${EPOCHREALTIME/./}; }
# us_to_s MICROSECONDS: seconds with three decimals.
us_to_s() { awk -v u="$1" 'BEGIN { printf "%.3f", u / 1e6 }'; }
kib_to_mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
raw() { printf '  raw: %s\n' "$*"; }
say() { printf '\n== %s\n' "$*"; }

# status_field PID FIELD: the number after "FIELD:" in /proc/PID/status.
status_field() {
  awk -v f="$2:" '$1 == f { print $2; exit }' "/proc/$1/status" 2>/dev/null || true
}
# cpu_ticks PID: utime + stime of the whole process, in clock ticks.
cpu_ticks() {
  local stat rest
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  rest=${stat##*) }  # after the command name, which may hold spaces
  # rest starts at field 3 (state): utime is field 14, stime field 15.
  awk '{ print $12 + $13 }' <<<"$rest"
}
# ctxt_switches PID: voluntary + involuntary, summed over all threads.
ctxt_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { s += $2 } END { print s + 0 }' || true
}
ticks_to_ms() { awk -v t="$1" -v hz="$clk_tck" 'BEGIN { printf "%.0f", t * 1000 / hz }'; }
count_posts() { grep -c '^POST /api ' "$1" 2>/dev/null || true; }

# ---------------------------------------------------------------- setup

ensure_packages "${build_packages[@]}" curl coreutils util-linux bsdextrautils
clk_tck=$(getconf CLK_TCK)

say "Machine"
echo "nproc: $(nproc)   uname -m: $(uname -m)   kernel: $(uname -r)"
echo "memory: $(awk '/^MemTotal:/ { printf "%.0f MiB", $2 / 1024 }' /proc/meminfo)   date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "tree: $(git -C "$repo_root" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$repo_root" diff --quiet 2>/dev/null || echo ' (with uncommitted changes)')"
echo "load average at start: $(cut -d" " -f1-3 /proc/loadavg) (other work on the machine makes timings noisy)"

say "Building (Release) in $BUILD_DIR"
build_log=$(mktemp /tmp/velt-bench-build-XXXXXX.log)
if ! { cmake -S "$repo_root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       ninja -C "$BUILD_DIR" velt-connect velt-receiver; } >"$build_log" 2>&1; then
  tail -40 "$build_log"
  rm -f "$build_log"
  echo "build failed" >&2
  exit 1
fi
rm -f "$build_log"
bin="$BUILD_DIR/velt-connect"
receiver_bin="$BUILD_DIR/velt-receiver"
echo "built $bin and $receiver_bin"

work=$(mktemp -d "$WORK_ROOT/velt-bench-XXXXXX")
mkdir -p "$work/ns"
echo "work directory: $work ($(df -T "$work" | awk 'NR == 2 { print $2 }'))"

daemon_pid=""
receiver_pid=""
sampler_pid=""
curl_pid=""

# stop_pid PID SECONDS: SIGTERM, then SIGKILL if still there after SECONDS.
stop_pid() {
  local pid=$1 limit=$2 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  trap - EXIT INT TERM
  stop_pid "$sampler_pid" 2
  stop_pid "$curl_pid" 2
  stop_pid "$daemon_pid" 20
  stop_pid "$receiver_pid" 5
  if [ "$KEEP_WORK" = 1 ]; then
    echo "work directory kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start_receiver OUT: a fresh receiver writing to OUT; sets url.
start_receiver() {
  local out=$1 i
  : >"$out"
  "$receiver_bin" >"$out" &
  receiver_pid=$!
  url=""
  for ((i = 0; i < 100; i++)); do
    url=$(sed -n 's/^listening on //p' "$out" 2>/dev/null || true)
    [ -n "$url" ] && return 0
    sleep 0.1
  done
  echo "receiver did not start" >&2
  exit 1
}
stop_receiver() {
  stop_pid "$receiver_pid" 5
  receiver_pid=""
}

# write_config FILE PDF_DIR JSON_DIR QUARANTINE_DIR (uses url).
write_config() {
  cat >"$1" <<JSON
{
  "api_key": "bench-key",
  "api_url": "$url",
  "pdf_dir": "$2",
  "json_dir": "$3",
  "quarantine_dir": "$4"
}
JSON
}

# start_daemon CONFIG LOG: a fresh daemon with CONFIG as its /etc file;
# returns once it watches its directories. Sets daemon_pid.
start_daemon() {
  local config=$1 log=$2 i
  daemon_with_config "$bin" "$config" "$work/ns" >"$log" 2>&1 &
  daemon_pid=$!
  for ((i = 0; i < 100; i++)); do
    grep -q 'File watcher started' "$log" 2>/dev/null && return 0
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "daemon did not start; its log:" >&2
  cat "$log" >&2
  exit 1
}
# stop_daemon: SIGTERM and wait (bounded); sets shutdown_ms.
stop_daemon() {
  local t0
  t0=${EPOCHREALTIME/./}
  stop_pid "$daemon_pid" 60
  now_us
  shutdown_ms=$(((now - t0) / 1000))
  daemon_pid=""
}

# start_sampler PID OUT: every 100 ms appends "THREADS VMRSS_KIB" to OUT,
# for at most 10 minutes or until the process is gone.
start_sampler() {
  local pid=$1 out=$2
  : >"$out"
  (
    for ((i = 0; i < 6000; i++)); do
      [ -r "/proc/$pid/status" ] || break
      th="" rss=""
      while read -r key value _; do
        case $key in
          Threads:) th=$value ;;
          VmRSS:) rss=$value ;;
        esac
      done <"/proc/$pid/status" 2>/dev/null || break
      [ -n "$th" ] && echo "$th ${rss:-0}" >>"$out"
      sleep "$SAMPLE"
    done
  ) &
  sampler_pid=$!
}
stop_sampler() {
  stop_pid "$sampler_pid" 2
  sampler_pid=""
}
# peaks OUT: sets peak_threads and peak_rss_kib from a sampler's file.
peaks() {
  read -r peak_threads peak_rss_kib < <(awk '
    $1 > t { t = $1 } $2 > r { r = $2 } END { print t + 0, r + 0 }' "$1" 2>/dev/null || echo "0 0")
}

# log_count LOG TEXT: lines of the daemon log holding TEXT.
log_count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }

declare -A R  # results for the table

# ---------------------------------------------------------------- 1. bursts

# burst N
burst() {
  local n=$1 d="$work/burst$1" size=$((BURST_KIB * 1024))
  say "Burst: $n files of $BURST_KIB KiB written into the PDF directory"
  mkdir -p "$d/pdfs" "$d/jsons"
  # The file contents, made before the daemon starts and outside its
  # directories; split then cuts them into the N files at C speed.
  head -c $((n * size)) /dev/urandom >"$d/blob"

  start_receiver "$d/receiver.out"
  write_config "$d/config.json" "$d/pdfs" "$d/jsons" "$d/quarantine"
  start_daemon "$d/config.json" "$d/daemon.log"
  start_sampler "$daemon_pid" "$d/samples"
  local recv_cpu0 t_start t_end
  recv_cpu0=$(cpu_ticks "$receiver_pid")

  t_start=${EPOCHREALTIME/./}
  split -b "$size" -a 5 -d --additional-suffix=.pdf "$d/blob" "$d/pdfs/f"
  t_end=${EPOCHREALTIME/./}

  # Polls the receiver's line count every 50 ms: until it reaches N and then
  # 3 s more (to see late duplicates), or until nothing new came for 40 s
  # (longer than the daemon's whole retry sequence), or 5 minutes.
  local count=0 last=0 t_last=$t_end t_reached="" i
  for ((i = 0; i < 6000; i++)); do
    count=$(count_posts "$d/receiver.out")
    now_us
    if [ "$count" -ne "$last" ]; then
      last=$count
      t_last=$now
    fi
    if [ -z "$t_reached" ] && [ "$count" -ge "$n" ]; then t_reached=$now; fi
    [ -n "$t_reached" ] && [ $((now - t_reached)) -ge 3000000 ] && break
    [ -z "$t_reached" ] && [ $((now - t_last)) -ge 40000000 ] &&
      [ $((now - t_end)) -ge 40000000 ] && break
    sleep "$POLL"
  done

  local hwm recv_cpu daemon_cpu
  hwm=$(status_field "$daemon_pid" VmHWM)
  daemon_cpu=$(cpu_ticks "$daemon_pid")
  recv_cpu=$(($(cpu_ticks "$receiver_pid") - recv_cpu0))
  stop_sampler
  peaks "$d/samples"
  stop_daemon
  stop_receiver

  local names distinct dupes lost quarantined
  names=$(sed -n 's/^POST \/api bytes=[0-9]* filename="\(f[0-9]*\.pdf\)"$/\1/p' "$d/receiver.out" | sort | uniq -c)
  distinct=$(awk 'NF { n++ } END { print n + 0 }' <<<"$names")
  dupes=$(awk '$1 > 1 { n++ } END { print n + 0 }' <<<"$names")
  lost=$((n - distinct))
  quarantined=$(find "$d/quarantine" -type f 2>/dev/null | wc -l)

  local write_s latency_s
  write_s=$(us_to_s $((t_end - t_start)))
  latency_s=$(us_to_s $((t_last - t_end)))
  raw "burst n=$n write_s=$write_s posts=$count distinct=$distinct lost=$lost dupes=$dupes quarantined=$quarantined"
  raw "burst n=$n last_write_to_last_upload_s=$latency_s (includes the 2 s debounce; 50 ms polling)"
  raw "burst n=$n peak_threads=$peak_threads vmhwm_kib=$hwm max_sampled_vmrss_kib=$peak_rss_kib samples=$(wc -l <"$d/samples")"
  raw "burst n=$n daemon_cpu_ms=$(ticks_to_ms "$daemon_cpu") receiver_cpu_ms=$(ticks_to_ms "$recv_cpu") daemon_shutdown_ms=$shutdown_ms"
  raw "burst n=$n daemon_log: lines=$(wc -l <"$d/daemon.log") events=$(log_count "$d/daemon.log" '"File event detected"') triggered=$(log_count "$d/daemon.log" '"Debouncer: event triggered"') finished=$(log_count "$d/daemon.log" '"Upload finished"') attempt_failed=$(log_count "$d/daemon.log" '"Upload attempt failed"') failed=$(log_count "$d/daemon.log" '"Failed to upload file after multiple retries"') watcher_errors=$(log_count "$d/daemon.log" '"Watcher error"') task_start_failed=$(log_count "$d/daemon.log" '"Failed to start upload task"') cancelled=$(log_count "$d/daemon.log" '"Upload cancelled"')"
  grep -F '"Watcher error"' "$d/daemon.log" | sort | uniq -c | head -3 | sed 's/^/  raw: watcher: /' || true
  grep -F '"Upload attempt failed"' "$d/daemon.log" | sed 's/.*"error":"\([^"]*\)".*/\1/' |
    sed 's/[0-9]\{2,\}/N/g' | sort | uniq -c | sort -rn | head -3 | sed 's/^/  raw: attempt error: /' || true

  R[b$n.write]=$write_s
  R[b$n.latency]=$latency_s
  R[b$n.lost]=$lost
  R[b$n.dupes]=$dupes
  R[b$n.quar]=$quarantined
  R[b$n.threads]=$peak_threads
  R[b$n.hwm]=$(kib_to_mib "$hwm")
  R[b$n.rss]=$(kib_to_mib "$peak_rss_kib")
  R[b$n.dcpu]=$(ticks_to_ms "$daemon_cpu")
  R[b$n.rcpu]=$(ticks_to_ms "$recv_cpu")

  # A reference for the receiver alone: curl posts the same N files, 16 at
  # a time, to a fresh receiver.
  local cfg="$d/curl.cfg" f t0 t1 rn
  start_receiver "$d/receiver-curl.out"
  local sep=""
  for f in "$d"/pdfs/f*.pdf; do
    printf '%surl = "%s/api"\noutput = "/dev/null"\nform = "file=@%s"\n' "$sep" "$url" "$f"
    sep=$'next\n'
  done >"$cfg"
  t0=${EPOCHREALTIME/./}
  curl -sS --no-progress-meter --parallel --parallel-max 16 -K "$cfg" >/dev/null 2>"$d/curl.err" &
  curl_pid=$!
  wait "$curl_pid" || true
  curl_pid=""
  t1=${EPOCHREALTIME/./}
  rn=$(count_posts "$d/receiver-curl.out")
  stop_receiver
  raw "burst n=$n receiver_reference: curl --parallel-max 16 posted $rn files in $(us_to_s $((t1 - t0))) s"
  R[b$n.ref]="$(us_to_s $((t1 - t0))) ($rn/$n)"
  rm -rf "$d/pdfs" "$d/blob" "$cfg"
}

for n in $BURSTS; do burst "$n"; done

# ---------------------------------------------------------------- 2. one large file

# wait_line FILE REGEX SECONDS: waits until a line of FILE matches REGEX
# (status 0) or SECONDS pass (status 1). tail follows the file through
# inotify, so the wait itself does not poll.
wait_line() {
  local fd tail_pid rc=0
  exec {fd}< <(exec timeout "$3" tail -n +1 -f "$1")
  tail_pid=$!
  grep -q -m1 -- "$2" <&"$fd" || rc=1
  exec {fd}<&-
  kill "$tail_pid" 2>/dev/null || true
  return "$rc"
}

# log_time_us LOG MESSAGE: the time of the first record with MESSAGE, in
# microseconds since the epoch, or nothing.
log_time_us() {
  local ts
  ts=$(grep -F -m1 -- "\"msg\":\"$2\"" "$1" 2>/dev/null | sed -n 's/^{"time":"\([^"]*\)".*/\1/p')
  [ -n "$ts" ] || return 0
  echo $(($(date -d "$ts" +%s%N) / 1000))
}

say "Large file: $BIG_MIB MiB"
g="$work/big"
mkdir -p "$g/pdfs" "$g/jsons"
src="$g/source.bin"
if [ "$BIG_SPARSE" = 1 ]; then
  truncate -s "${BIG_MIB}M" "$src"
  big_kind="sparse (truncate), copied in with dd bs=1M"
else
  dd if=/dev/urandom of="$src" bs=1M count="$BIG_MIB" status=none
  big_kind="random data (dd from /dev/urandom once), copied in with dd bs=1M"
fi
echo "source: $big_kind"
# On disk before any run, so that its write-back does not slow the first one.
sync "$src"
big_bytes=$(stat -c %s "$src")
start_receiver "$g/receiver.out"

# Each run: a fresh daemon uploads a fresh copy; then curl posts another
# copy written the same way, started 2 s after its write (outside the watched
# directories), so both read a file just written, as the daemon always does.
# Both are timed the same way: from the end of the write to the receiver's
# line, minus 2 s, with the same observer (wait_line) and nothing else
# running, so that neither side shares the two cores with more than the other.
# The daemon's peak memory is its VmHWM, so no sampler runs here.
curl_times=()
daemon_times=()
daemon_log_times=()
daemon_hwms=()
for ((r = 1; r <= BIG_RUNS; r++)); do
  write_config "$g/config.json" "$g/pdfs" "$g/jsons" "$g/quarantine"
  start_daemon "$g/config.json" "$g/daemon$r.log"
  name="big$r.pdf"
  w0=${EPOCHREALTIME/./}
  dd if="$src" of="$g/pdfs/$name" bs=1M status=none
  t_end=${EPOCHREALTIME/./}
  got=""
  if wait_line "$g/receiver.out" "filename=\"$name\"\$" 120; then
    now_us
    got=$now
  fi
  sleep 0.2  # lets the daemon log the answer
  hwm=$(status_field "$daemon_pid" VmHWM)
  stop_daemon
  if [ -n "$got" ]; then
    daemon_times+=("$(us_to_s $((got - t_end - DEBOUNCE_US)))")
  else
    daemon_times+=("none")
  fi
  fired=$(log_time_us "$g/daemon$r.log" "Debouncer: event triggered")
  sent=$(log_time_us "$g/daemon$r.log" "File sent successfully")
  if [ -n "$fired" ] && [ -n "$sent" ]; then
    daemon_log_times+=("$(us_to_s $((sent - fired)))")
  else
    daemon_log_times+=("none")
  fi
  daemon_hwms+=("$hwm")
  raw "large daemon run=$r write_s=$(us_to_s $((t_end - w0))) write_end_to_received_minus_2s=${daemon_times[-1]} log_triggered_to_sent_s=${daemon_log_times[-1]} vmhwm_kib=$hwm attempt_failed=$(log_count "$g/daemon$r.log" '"Upload attempt failed"') received=\"$(grep "filename=\"$name\"" "$g/receiver.out" | tail -1)\""
  rm -f "$g/pdfs/$name"

  cname="curl-$name"
  dd if="$src" of="$g/$cname" bs=1M status=none
  t_end=${EPOCHREALTIME/./}
  sleep 2
  curl -sS -o /dev/null -F "file=@$g/$cname" "$url/api" &
  curl_pid=$!
  got=""
  if wait_line "$g/receiver.out" "filename=\"$cname\"\$" 120; then
    now_us
    got=$now
  fi
  wait "$curl_pid" || echo "curl run $r failed" >&2
  curl_pid=""
  if [ -n "$got" ]; then
    curl_times+=("$(us_to_s $((got - t_end - DEBOUNCE_US)))")
  else
    curl_times+=("none")
  fi
  raw "large curl run=$r write_end_to_received_minus_2s=${curl_times[-1]} received=\"$(grep "filename=\"$cname\"" "$g/receiver.out" | tail -1)\""
  rm -f "$g/$cname"
done
stop_receiver
rm -f "$src"

median() { printf '%s\n' "$@" | grep -v none | sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "none"; else if (NR % 2) print a[(NR + 1) / 2]; else printf "%.3f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v c="$1" -v d="$2" 'BEGIN { if (c + 0 > 0 && d + 0 > 0) printf "%.2f", c / d; else print "n/a" }'; }
R[big.curl]=$(median "${curl_times[@]}")
R[big.daemon]=$(median "${daemon_times[@]}")
R[big.daemonlog]=$(median "${daemon_log_times[@]}")
R[big.hwm]=$(kib_to_mib "$(printf '%s\n' "${daemon_hwms[@]}" | sort -n | tail -1)")
R[big.ratio]=$(ratio "${R[big.curl]}" "${R[big.daemon]}")
R[big.ratiolog]=$(ratio "${R[big.curl]}" "${R[big.daemonlog]}")
best() { printf '%s\n' "$@" | grep -v none | sort -g | head -1; }
R[big.curlbest]=$(best "${curl_times[@]}")
R[big.daemonbest]=$(best "${daemon_times[@]}")
R[big.daemonlogbest]=$(best "${daemon_log_times[@]}")
raw "large bytes=$big_bytes curl_s=[${curl_times[*]}] daemon_s_after_debounce=[${daemon_times[*]}] daemon_log_s=[${daemon_log_times[*]}] vmhwm_kib=[${daemon_hwms[*]}]"

# ---------------------------------------------------------------- 3. idle

say "Idle daemon: $IDLE_SECS s"
i_dir="$work/idle"
mkdir -p "$i_dir/pdfs" "$i_dir/jsons"
url="http://127.0.0.1:9"  # never contacted: nothing is written
write_config "$i_dir/config.json" "$i_dir/pdfs" "$i_dir/jsons" "$i_dir/quarantine"
start_daemon "$i_dir/config.json" "$i_dir/daemon.log"
sleep 1
rss0=$(status_field "$daemon_pid" VmRSS)
cpu0=$(cpu_ticks "$daemon_pid")
ctx0=$(ctxt_switches "$daemon_pid")
threads0=$(status_field "$daemon_pid" Threads)
sleep "$IDLE_SECS"
rss1=$(status_field "$daemon_pid" VmRSS)
cpu1=$(cpu_ticks "$daemon_pid")
ctx1=$(ctxt_switches "$daemon_pid")
threads1=$(status_field "$daemon_pid" Threads)
stop_daemon
raw "idle secs=$IDLE_SECS vmrss_kib start=$rss0 end=$rss1 cpu_ticks start=$cpu0 end=$cpu1 (CLK_TCK=$clk_tck) ctxt_switches start=$ctx0 end=$ctx1 threads start=$threads0 end=$threads1 log_lines=$(wc -l <"$i_dir/daemon.log")"
R[idle.rss0]=$(kib_to_mib "$rss0")
R[idle.rss1]=$(kib_to_mib "$rss1")
R[idle.cpu]=$(ticks_to_ms $((cpu1 - cpu0)))
R[idle.ctx]=$((ctx1 - ctx0))
R[idle.threads]=$threads1

# ---------------------------------------------------------------- the table

now_us
total_s=$(us_to_s $((now - script_start)))
say "Results ($(nproc) cores, $(uname -m); total run time ${total_s} s)"
echo "load average at the end: $(cut -d" " -f1-3 /proc/loadavg)"
{
  printf 'Burst of %s KiB PDFs\t' "$BURST_KIB"
  for n in $BURSTS; do printf '%s files\t' "$n"; done
  printf '\n'
  row() {
    local label=$1 key=$2
    printf '%s\t' "$label"
    for n in $BURSTS; do printf '%s\t' "${R[b$n.$key]}"; done
    printf '\n'
  }
  row "  writing the files (s)" write
  row "  last write -> last upload (s)" latency
  row "  lost" lost
  row "  received more than once" dupes
  row "  quarantined" quar
  row "  peak threads" threads
  row "  peak memory VmHWM (MiB)" hwm
  row "  max sampled VmRSS (MiB)" rss
  row "  daemon CPU (ms)" dcpu
  row "  receiver CPU (ms)" rcpu
  row "  receiver alone, curl x16 (s)" ref
} | column -t -s $'\t'
echo
echo "Large file: $BIG_MIB MiB, $big_kind"
{
  printf '  daemon: write end -> received, minus 2 s debounce (s, median of %s)\t%s\n' "$BIG_RUNS" "${R[big.daemon]}"
  printf '  daemon: its log, debounce fired -> answer (s, median of %s)\t%s\n' "$BIG_RUNS" "${R[big.daemonlog]}"
  printf '  curl -F started 2 s after its write: write end -> received, minus 2 s (s, median of %s)\t%s\n' "$BIG_RUNS" "${R[big.curl]}"
  printf '  daemon speed / curl speed (by receiver; daemon by its log)\t%sx; %sx\n' "${R[big.ratio]}" "${R[big.ratiolog]}"
  printf '  best runs: daemon by receiver; daemon by log; curl (s)\t%s; %s; %s\n' "${R[big.daemonbest]}" "${R[big.daemonlogbest]}" "${R[big.curlbest]}"
  printf '  daemon peak memory VmHWM (MiB, max of runs)\t%s\n' "${R[big.hwm]}"
} | column -t -s $'\t'
echo
{
  printf 'Idle daemon (%s s)\t\n' "$IDLE_SECS"
  printf '  VmRSS start -> end (MiB)\t%s -> %s\n' "${R[idle.rss0]}" "${R[idle.rss1]}"
  printf '  CPU time used (ms)\t%s\n' "${R[idle.cpu]}"
  printf '  context switches, all threads\t%s\n' "${R[idle.ctx]}"
  printf '  threads\t%s\n' "${R[idle.threads]}"
} | column -t -s $'\t'
