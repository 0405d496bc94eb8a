#!/bin/bash
# Runs inside the box as a one-shot unit, with systemd as PID 1: the life of
# the service as an administrator lives it, from `config` to `uninstall`,
# under the guide's hardening drop-in from right after `install` on.
# /velt holds the programs (read-only); /results is shared with the machine
# that started the box: scenario.log (what this prints), status ("0" when
# every step passed) and each step's outputs.
set -uo pipefail

date +%s.%N >/results/started
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export SYSTEMD_PAGER= SYSTEMD_COLORS=0

key=box-key-7f3a
port=8080
arch=$(cat /velt/arch)
current=""
step_began=""
receiver_pid=""
receivers=0
# An fd that never has data: `read -t` on it waits without a process.
exec {nap_fd}<> <(:)

say() {
  echo "$*"
  echo "$*" >>/results/scenario.log
}

# now_us: the time in microseconds since the epoch.
now_us() { echo "${EPOCHREALTIME/./}"; }

# step_took: says how long the current step took.
step_took() {
  [ -n "$step_began" ] || return 0
  local t=$((($(now_us) - step_began) / 100000))
  say "  (step took $((t / 10)).$((t % 10)) s)"
}

# step NAME: the step that a failure is reported under.
step() {
  step_took
  current="$1"
  step_began=$(now_us)
  say "step: $current"
}

# nap_until TIME: waits until TIME (now_us), if it is still to come.
nap_until() {
  local left=$(($1 - ${EPOCHREALTIME/./})) us
  ((left > 0)) || return 0
  printf -v us '%06d' $((left % 1000000))
  read -r -t "$((left / 1000000)).$us" -u "$nap_fd"
}

# keep_journal: the service's whole journal into /results/journal.out.
keep_journal() {
  journalctl -u velt-connect -o short-precise --no-pager >/results/journal.out 2>&1
}

# fail WHY: names the step, shows the service's journal and ends the box.
fail() {
  say "FAILED: $current: $*"
  say "--- journalctl -u velt-connect (last 40; all of it in journal.out) ---"
  journalctl -u velt-connect --no-pager -n 40 2>&1 |
    tee -a /results/scenario.log
  keep_journal
  echo "$current" >/results/status
  exit 1
}

# wait_until SECONDS COMMAND...: polls COMMAND every 0.2 s until it succeeds
# or SECONDS have passed.
wait_until() {
  local limit=$(($1 * 5)) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# start_receiver [FLAGS]: the project's receiver on 127.0.0.1:$port; its
# request lines go to /results/receiver-N.out, the request heads (with the
# Authorization field) to receiver-N.log.
start_receiver() {
  receivers=$((receivers + 1))
  rout=/results/receiver-$receivers.out
  rlog=/results/receiver-$receivers.log
  /velt/velt-receiver --port "$port" --log "$rlog" "$@" >"$rout" 2>&1 &
  receiver_pid=$!
  wait_until 20 grep -q '^listening on' "$rout" ||
    fail "the receiver did not start: $(cat "$rout")"
}

stop_receiver() {
  kill "$receiver_pid" 2>/dev/null
  wait "$receiver_pid" 2>/dev/null
}

# switch_receiver [FLAGS]: a new receiver in place of the current one.
switch_receiver() {
  stop_receiver
  start_receiver "$@"
}

main_pid() { systemctl show -p MainPID --value velt-connect; }
has_main() { [ "$(main_pid)" != 0 ]; }
nrestarts() { systemctl show -p NRestarts --value velt-connect; }

# uploads NAME: how many requests the current receiver got for NAME and read
# whole (a request cut in the middle has " incomplete" at the end of its
# line, or no line at all).
uploads() { grep -c "^POST /api bytes=[0-9]* filename=\"$1\"\$" "$rout" || true; }
# arrived NAME: whether the current receiver got NAME.
arrived() { [ "$(uploads "$1")" -ge 1 ]; }
# body_bytes NAME SIZE: the length of the request body that carries the
# file NAME of SIZE bytes; `framing` (the boundary lines and the part
# header without the name) is measured on the first upload.
body_bytes() { echo $(($2 + ${#1} + framing)); }
# whole NAME SIZE: whether the current receiver got NAME with all its bytes.
whole() {
  grep -q "^POST /api bytes=$(body_bytes "$1" "$2") filename=\"$1\"\$" "$rout"
}
# upload_open: whether a connection to the receiver is open (the receiver's
# end, 127.0.0.1:$port, ESTABLISHED).
upload_open() {
  local hexport
  printf -v hexport '%04X' "$port"
  grep -q "^ *[0-9]*: 0100007F:$hexport [0-9A-F]*:[0-9A-F]* 01 " /proc/net/tcp
}

# mark: the records that logged_since looks at begin now.
mark() { since=$(date '+%Y-%m-%d %H:%M:%S'); }
# logged_since TEXT: whether a record of the service (its own or systemd's
# about it) since `mark` holds TEXT. Read from a file, not a pipe: grep
# leaving early must not fail the test through pipefail.
logged_since() {
  grep -q -- "$1" < <(journalctl -u velt-connect --since "$since" -o cat --no-pager)
}
# replaced OLD_PID: whether a main process other than OLD_PID runs the
# daemon. systemd names its main process as soon as it has forked it; the
# child sets the sandbox of the hardening drop-in up before it starts the
# program, and until then its command line is systemd's.
replaced() {
  local pid cmdline
  pid=$(main_pid)
  [ "$pid" != 0 ] && [ "$pid" != "$1" ] || return 1
  cmdline=$(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null)
  [[ "$cmdline" == *"velt-connect daemon"* ]]
}

# ---------------------------------------------------------------------------
step "config through a pipe, then validate"
# The administrator has put the program where the unit runs it.
install -m 0755 /velt/velt-connect /usr/local/bin/velt-connect
mkdir -p /srv
start_receiver
printf '%s\n' "http://127.0.0.1:$port/some/path" "$key" /srv/pdf /srv/json \
  /srv/quarantine | velt-connect config >/results/config.out 2>&1 ||
  fail "config ended with $?: $(cat /results/config.out)"
grep -q 'Configuration saved successfully at /etc/tarvon-velt-connect.json' \
  /results/config.out || fail "no saved line: $(cat /results/config.out)"
grep -q "\"api_url\": *\"http://127.0.0.1:$port\"" /etc/tarvon-velt-connect.json ||
  fail "address not reduced: $(cat /etc/tarvon-velt-connect.json)"
out=$(velt-connect validate 2>&1) || fail "validate ended with $?: $out"
[ "$out" = "Configuration is valid." ] || fail "validate said: $out"

step "install"
# Files already in a watched directory before the first start are taken as
# delivered, not sent, also one written right before it.
mkdir -p /srv/pdf
printf '%%PDF-1.4 old\n' >/srv/pdf/old.pdf
printf '%%PDF-1.4 just before\n' >/srv/pdf/just-before.pdf
mark
out=$(velt-connect install 2>&1) || fail "install ended with $?: $out"
[ "$out" = $'Setting up systemd service...\nService installed and started successfully.' ] ||
  fail "install said: $out"
[ "$(systemctl is-enabled velt-connect)" = enabled ] || fail "not enabled"
wait_until 20 systemctl -q is-active velt-connect || fail "not active"
wait_until 20 logged_since "File watcher started" ||
  fail "the daemon never started watching"
logged_since '"Recorded files already present","path":"/srv/pdf","count":2[,}]' ||
  fail "old.pdf and just-before.pdf were not recorded as present"

# watching PID: whether the daemon PID has started watching.
watching() {
  grep -q "File watcher started" < <(journalctl _PID="$1" -o cat --no-pager)
}

# mounted_as PID PATH: "ro" or "rw", as the mount at PATH (the topmost)
# is in the mount namespace of process PID; empty when nothing is mounted
# there.
mounted_as() {
  awk -v at="$2" '$5 == at { split($6, o, ","); opt = o[1] } END { print opt }' \
    /proc/"$1"/mountinfo
}

# exposure WHEN: systemd-analyze's rating of the service ("9.6 UNSAFE"); its
# whole table goes to /results/security-WHEN.out.
exposure() {
  systemd-analyze security velt-connect >"/results/security-$1.out" 2>&1
  sed -n 's/.*Overall exposure level for velt-connect\.service: \([0-9.]* [A-Z]*\).*/\1/p' \
    "/results/security-$1.out"
}

step "the guide's hardening drop-in, under which every later step runs"
# The drop-in as the guide gives it (box.sh takes it from docs/admin.md),
# for this box's directories in place of the guide's.
before=$(exposure before)
[ -n "$before" ] ||
  fail "no rating from systemd-analyze: $(tail -n 3 /results/security-before.out)"
sed -e 's|/home/pi/pdfs|/srv/pdf|g' -e 's|/home/pi/jsons|/srv/json|g' \
  -e 's|/home/pi/quarantine|/srv/quarantine|g' -e 's|/home/pi|/srv|g' \
  /velt/hardening.conf >/results/hardening.conf
grep -q '^ReadWritePaths=/srv$' /results/hardening.conf ||
  fail "the drop-in has no ReadWritePaths=/srv: $(grep ReadWritePaths /results/hardening.conf)"
dropins=/etc/systemd/system/velt-connect.service.d
mkdir -p "$dropins" && cp /results/hardening.conf "$dropins/hardening.conf" ||
  fail "cannot write $dropins/hardening.conf"
systemctl daemon-reload || fail "daemon-reload ended with $?"
pid=$(main_pid)
mark
out=$(velt-connect restart 2>&1) || fail "restart ended with $?: $out"
wait_until 20 systemctl -q is-active velt-connect ||
  fail "not active under the drop-in: $(systemctl status velt-connect 2>&1 | tail -n 5)"
wait_until 20 replaced "$pid" || fail "the main process is still $pid"
pid=$(main_pid)
# The first daemon's record of the same second would do for logged_since.
wait_until 20 watching "$pid" ||
  fail "the daemon never started watching under the drop-in: $(journalctl -u velt-connect --since "$since" -o cat --no-pager | tail -n 5)"
systemctl show -p DropInPaths --value velt-connect | grep -q "$dropins/hardening.conf" ||
  fail "systemd does not read the drop-in: $(systemctl show -p DropInPaths velt-connect)"
# In force in the daemon: its status, and its own view of the file system.
for want in 'NoNewPrivs:[[:space:]]*1' 'Seccomp:[[:space:]]*2' \
    'CapBnd:[[:space:]]*0000000000000006'; do
  grep -q "^$want\$" /proc/"$pid"/status ||
    fail "not $want: $(grep "^${want%%:*}:" /proc/"$pid"/status)"
done
for want in /:ro /srv:rw /var/lib/velt-connect:rw /run/velt-connect:rw; do
  [ "$(mounted_as "$pid" "${want%:*}")" = "${want##*:}" ] ||
    fail "${want%:*} is not ${want##*:} to the daemon:" \
      "$(mounted_as "$pid" "${want%:*}")"
done
# The daemon raises its soft limit of open files to the hard one, which
# the system call filter must let through.
read -r soft hard < <(awk '/^Max open files/ { print $4, $5 }' /proc/"$pid"/limits)
[ "$soft" = "$hard" ] || fail "open files: soft limit $soft, hard $hard"
after=$(exposure after)
awk -v a="${after% *}" -v b="${before% *}" 'BEGIN { exit !(a < b) }' ||
  fail "exposure $after with the drop-in, $before without"
say "  exposure (systemd-analyze security): $before without the drop-in," \
  "$after with it; / read-only to the daemon but for /srv and its own" \
  "directories, 2 capabilities, open files up to $soft"

step "a dropped file reaches the receiver about 2 s after its last write"
printf '%%PDF-1.4 first\n' >/srv/pdf/first.pdf
last_write=$(date +%s.%N)
wait_until 30 arrived first.pdf || fail "first.pdf never arrived"
arrived=$(date +%s.%N)
settle=$(awk -v a="$last_write" -v b="$arrived" 'BEGIN { printf "%.1f", b - a }')
say "  first.pdf arrived ${settle} s after its last write"
awk -v s="$settle" 'BEGIN { exit !(s >= 1.9 && s < 10) }' ||
  fail "arrived after ${settle} s"
grep -q "^Authorization: Bearer $key" "$rlog" ||
  fail "no Authorization field with the key: $(head -n 12 "$rlog")"
grep -q '^POST /api HTTP/1.1' "$rlog" || fail "not a POST to /api"
sleep 3
[ "$(uploads first.pdf)" -eq 1 ] || fail "first.pdf sent $(uploads first.pdf) times"
[ "$(uploads old.pdf)" -eq 0 ] || fail "old.pdf, there before the first start, was sent"
[ "$(uploads just-before.pdf)" -eq 0 ] ||
  fail "just-before.pdf, written right before the first start, was sent"
first_pdf=first.pdf
first_bytes=$(sed -n 's/^POST \/api bytes=\([0-9]*\) filename="first.pdf"$/\1/p' "$rout")
framing=$((first_bytes - $(stat -c %s /srv/pdf/first.pdf) - ${#first_pdf}))
cmp -s /srv/pdf/first.pdf <(printf '%%PDF-1.4 first\n') || fail "the source changed"

step "status and logs show the service"
out=$(velt-connect status 2>&1) || fail "status ended with $?: $out"
grep -q 'Active: active (running)' <<<"$out" || fail "status said: $out"
# logs follows the journal until it is stopped.
timeout 5 velt-connect logs >/results/logs.out 2>&1
grep -q '"msg":"File sent successfully"' /results/logs.out ||
  fail "logs shows no upload: $(tail -n 5 /results/logs.out)"
grep -q 'velt-connect\[[0-9]*\]: {"time":"' /results/logs.out ||
  fail "logs lines are not as before: $(tail -n 3 /results/logs.out)"

step "after SIGKILL systemd restarts the daemon and files still go up"
old_pid=$(main_pid)
mark
kill -KILL "$old_pid"
wait_until 30 replaced "$old_pid" || fail "no new daemon after SIGKILL"
wait_until 20 logged_since "File watcher started" ||
  fail "the new daemon never started watching"
echo '{"n":2}' >/srv/json/second.json
wait_until 30 arrived second.json || fail "second.json never arrived"
say "  daemon $old_pid killed, $(main_pid) took over, second.json arrived"

step "a refused file (400): five attempts, then a quarantine copy"
# 400 is of the refused kind: a file that needs a person, which the running
# daemon does not send again on its own (a 500 would be offered again 5
# minutes later, into a later step). The next start offers it once, after
# the API's first answer: see "update".
stop_receiver
start_receiver --status 400
printf '%%PDF-1.4 refused\n' >/srv/pdf/refused.pdf
wait_until 90 [ -f /srv/quarantine/refused.pdf ] ||
  fail "no quarantine copy; attempts: $(uploads refused.pdf)"
[ "$(uploads refused.pdf)" -eq 5 ] || fail "$(uploads refused.pdf) attempts"
cmp -s /srv/pdf/refused.pdf /srv/quarantine/refused.pdf ||
  fail "the quarantine copy differs"
say "  5 attempts, quarantine copy whole, source in place"
stop_receiver
start_receiver

step "the journal holds WARN and ERROR at their priorities"
journalctl -u velt-connect -p warning -o cat --no-pager >/results/warnings.out
grep -q '"level":"WARN","msg":"Upload attempt failed"' /results/warnings.out ||
  fail "no WARN record at -p warning"
grep -q '"level":"ERROR","msg":"Failed to upload file after multiple retries"' \
  /results/warnings.out || fail "no ERROR record at -p warning"
if grep -q '"level":"INFO"' /results/warnings.out; then
  fail "an INFO record at -p warning: $(grep -m1 '"level":"INFO"' /results/warnings.out)"
fi
journalctl -u velt-connect -p err -o cat --no-pager >/results/errors.out
grep -q '"level":"WARN"' /results/errors.out && fail "a WARN record at -p err"
journalctl -u velt-connect -o json --no-pager |
  grep '"Upload attempt failed' | head -n 1 >/results/warn-entry.json
grep -q '"PRIORITY":"4"' /results/warn-entry.json || fail "WARN is not priority 4"
grep -q '"SYSLOG_IDENTIFIER":"velt-connect"' /results/warn-entry.json ||
  fail "no identifier"
timeout 5 velt-connect logs >/results/logs-2.out 2>&1
grep -q 'velt-connect\[[0-9]*\]: {"time":"[^"]*","level":"WARN"' /results/logs-2.out ||
  fail "logs does not show the WARN line as before"
say "  $(wc -l </results/warnings.out) records at -p warning, none at INFO"

step "update from the registry over https"
cp /velt/tls/ca.pem /usr/local/share/ca-certificates/velt-box-test-ca.crt
update-ca-certificates >/dev/null 2>&1 || fail "update-ca-certificates failed"
echo "127.0.0.1 registry.invalid" >>/etc/hosts
(cd /velt/registry && exec openssl s_server -quiet -accept 443 -WWW \
  -cert /velt/tls/registry.pem -key /velt/tls/registry.key) \
  >/results/registry.out 2>&1 &
registry_pid=$!
wait_until 20 bash -c 'exec 3<>/dev/tcp/127.0.0.1/443' ||
  fail "the registry did not start"
release=/velt/registry/api/packages/kq-admin/generic/tarvon-velt-connect/latest/velt-connect-$arch
old_pid=$(main_pid)
mark
out=$(velt-connect update 2>&1) || fail "update ended with $?: $out"
kill "$registry_pid" 2>/dev/null
[ "$out" = "Downloading version latest for architecture $arch..."$'\n'"Update successful. Restarting service..." ] ||
  fail "update said: $out"
cmp -s "$release" /usr/local/bin/velt-connect || fail "not the release's bytes"
wait_until 30 replaced "$old_pid" || fail "the service was not restarted"
new_pid=$(main_pid)
# The new file is mapped (under user-mode emulation /proc/PID/exe names the
# emulator, so the mappings tell): not "(deleted)", as the old one would be.
grep -q ' /usr/local/bin/velt-connect$' /proc/"$new_pid"/maps ||
  fail "the service does not run the new file: $(grep velt-connect /proc/"$new_pid"/maps | head -n 2)"
wait_until 20 systemctl -q is-active velt-connect || fail "not active after update"
sleep 1
echo '{"n":3}' >/srv/json/third.json
wait_until 30 arrived third.json || fail "third.json never arrived"
say "  installed the signed release; daemon $new_pid runs it; third.json arrived"
# A file the API refused is offered once in each run, after its first
# answer: this receiver answers 200, so refused.pdf goes, once, and the
# daemon's quarantine copy of it with it.
wait_until 30 arrived refused.pdf || fail "refused.pdf was not offered after the start"
wait_until 10 [ ! -e /srv/quarantine/refused.pdf ] ||
  fail "the quarantine copy of refused.pdf, sent after the start, stays"
logged_since '"msg":"Sent a file that had failed","file":"/srv/pdf/refused.pdf"' ||
  fail "no \"Sent a file that had failed\" for refused.pdf"
[ "$(uploads refused.pdf)" -eq 1 ] || fail "refused.pdf sent $(uploads refused.pdf) times"
say "  refused.pdf, refused before the start, sent once after it; its copy removed"

step "a watched directory removed: made again and watched by the same process"
restarts=$(nrestarts)
pid=$(main_pid)
mark
rm -rf /srv/json
wait_until 30 logged_since '"level":"ERROR","msg":"Watched directory was removed or moved, watching it again","path":"/srv/json"' ||
  fail "the daemon did not notice"
wait_until 30 [ -d /srv/json ] || fail "/srv/json was not made again"
[ "$(stat -c %a /srv/json)" = 755 ] || fail "/srv/json has mode $(stat -c %a /srv/json)"
echo '{"n":4}' >/srv/json/fourth.json
wait_until 30 arrived fourth.json || fail "fourth.json never arrived"
[ "$(main_pid)" = "$pid" ] || fail "the main process changed: $pid, then $(main_pid)"
[ "$(nrestarts)" = "$restarts" ] || fail "systemd restarted the service"
say "  ERROR logged, /srv/json made again, daemon $pid still runs, fourth.json arrived"

step "files written while the service is stopped are sent once after the start"
out=$(velt-connect stop 2>&1) || fail "stop ended with $?: $out"
state=$(systemctl is-active velt-connect)
[ "$state" = inactive ] || fail "is-active says $state after stop"
offline=()
for i in 1 2 3; do
  printf '%%PDF-1.4 offline %d\n' "$i" >/srv/pdf/offline-$i.pdf
  printf '{"offline":%d}\n' "$i" >/srv/json/offline-$i.json
  offline+=(offline-$i.pdf offline-$i.json)
done
mark
out=$(velt-connect start 2>&1) || fail "start ended with $?: $out"
# Only these six: what was delivered before stays delivered.
wait_until 30 logged_since '"Catching up on files changed while stopped","count":6[,}]' ||
  fail "no catch-up of 6 files: $(journalctl -u velt-connect --since "$since" -o cat --no-pager | grep Catching)"
for f in "${offline[@]}"; do
  wait_until 30 arrived "$f" || fail "$f never arrived"
done
sleep 3
for f in "${offline[@]}"; do
  [ "$(uploads "$f")" -eq 1 ] || fail "$f sent $(uploads "$f") times"
done
[ "$(stat -c %a /var/lib/velt-connect)" = 700 ] ||
  fail "/var/lib/velt-connect has mode $(stat -c %a /var/lib/velt-connect)"
[ "$(stat -c %a /var/lib/velt-connect/state.db)" = 600 ] ||
  fail "state.db has mode $(stat -c %a /var/lib/velt-connect/state.db)"
say "  6 files written while stopped, each sent once after the start"

# cut_upload NAME HOW: writes 16 MiB of random bytes to /srv/pdf/NAME while
# the receiver reads 1 MiB a second; once the upload is under way, cuts it
# with HOW (kill: SIGKILL to the main process, which systemd then restarts;
# restart: systemctl restart), puts a receiver at full speed in place and
# checks that the file arrives whole, once, through the new daemon.
cut_upload() {
  local name="$1" how="$2" pid slow size=16777216
  switch_receiver --read-rate 1048576
  slow=$rout
  pid=$(main_pid)
  head -c "$size" /dev/urandom >"/srv/pdf/$name" || fail "cannot write $name"
  wait_until 30 upload_open || fail "the upload of $name never began"
  sleep 2
  mark
  case "$how" in
    kill)
      kill -KILL "$pid"
      wait_until 30 replaced "$pid" || fail "no new daemon after SIGKILL"
      ;;
    restart)
      systemctl restart velt-connect || fail "systemctl restart ended with $?"
      wait_until 20 replaced "$pid" || fail "the main process is still $pid"
      ;;
  esac
  switch_receiver
  grep -q "^POST /api bytes=[0-9]* filename=\"$name\" incomplete\$" "$slow" ||
    fail "the upload of $name was not cut in the middle: $(cat "$slow")"
  wait_until 20 logged_since '"Catching up on files changed while stopped","count":1[,}]' ||
    fail "the new daemon did not take $name up"
  wait_until 60 whole "$name" "$size" ||
    fail "$name did not arrive whole: $(grep -h "$name" "$slow" "$rout")"
  sleep 3
  [ "$(uploads "$name")" -eq 1 ] || fail "$name sent $(uploads "$name") times"
  say "  daemon $pid cut in the middle of $name ($how); $(main_pid) sent it whole, once"
}

step "a 16 MiB upload cut by SIGKILL is sent whole after systemd restarts the daemon"
cut_upload big-1.pdf kill

step "a 16 MiB upload cut by systemctl restart is sent whole after the restart"
cut_upload big-2.pdf restart

# cut_every_4s COUNT: every 4 s from now, COUNT times in all, SIGKILL to the
# main process and systemctl restart in turn; a line for each on standard
# output.
cut_every_4s() {
  local began k pid
  began=$(now_us)
  for ((k = 1; k <= $1; k++)); do
    nap_until $((began + k * 4000000))
    wait_until 30 has_main || { echo "no main process"; continue; }
    if ((k % 2)); then
      pid=$(main_pid)
      kill -KILL "$pid" && echo "kill $pid"
    else
      systemctl restart velt-connect && echo "restart"
    fi
  done
}

# stream_tally COUNT: reads the current receiver's lines for the stream's
# files s-0001 ... s-COUNT and sets got (files received whole at least
# once), dups (files received whole more than once), bad (requests read
# whole with a body of the wrong length) and missing (the first few names
# never received whole).
stream_tally() {
  read -r got dups bad missing < <(awk -v framing="$framing" -v count="$1" '
    $1 == "POST" && $2 == "/api" && NF == 4 &&
    $4 ~ /^filename="s-[0-9]+\.(pdf|json)"$/ {
      name = substr($4, 11, length($4) - 11)
      want = (name ~ /\.pdf$/ ? 15 : 11) + length(name) + framing
      if (substr($3, 7) + 0 != want) bad++
      else n[name]++
    }
    END {
      for (k in n) { got++; if (n[k] > 1) dups++ }
      for (i = 1; i <= count; i++) {
        k = sprintf("s-%04d.%s", i, i % 2 ? "json" : "pdf")
        if (!(k in n) && shown++ < 5) miss = miss (miss == "" ? "" : ",") k
      }
      printf "%d %d %d %s\n", got, dups, bad, miss == "" ? "-" : miss
    }' "$rout")
}

step "a stream of files while the daemon is killed or restarted every 4 s: none lost"
# Ten files a second for a minute, a cut every 4 s. The pace is the
# clock's, so the step takes as long under user-mode emulation (arm64).
stream_files=600
stream_cuts=$((stream_files / 40))
switch_receiver
mark
cut_every_4s "$stream_cuts" >/results/stream-cuts.out 2>&1 &
cutter=$!
began=$(now_us)
for ((i = 1; i <= stream_files; i++)); do
  nap_until $((began + i * 100000))
  printf -v name 's-%04d' "$i"
  if ((i % 2)); then
    printf '{"s":%04d}\n' "$i" >"/srv/json/$name.json"
  else
    printf '%%PDF-1.4 s%04d\n' "$i" >"/srv/pdf/$name.pdf"
  fi
done
wait "$cutter"
kills=$(grep -c '^kill ' /results/stream-cuts.out)
restarted=$(grep -c '^restart$' /results/stream-cuts.out)
[ $((kills + restarted)) -eq "$stream_cuts" ] ||
  fail "$kills kills and $restarted restarts of $stream_cuts: $(cat /results/stream-cuts.out)"
for ((w = 0; w < 120; w++)); do
  stream_tally "$stream_files"
  [ "$got" -ge "$stream_files" ] && break
  sleep 1
done
# Late duplicates come within the quiet period of a file.
sleep 3
stream_tally "$stream_files"
state=$(systemctl is-active velt-connect)
[ "$state" = active ] ||
  fail "is-active says $state (result: $(systemctl show -p Result --value velt-connect))"
[ "$bad" -eq 0 ] || fail "$bad requests with a body of the wrong length"
[ "$got" -eq "$stream_files" ] ||
  fail "$((stream_files - got)) of $stream_files files lost, e.g. $missing"
# Neither SIGKILL nor a restart may cost the record.
logged_since '"msg":"\(Delivery record is damaged\|Failed to write delivery record\|Failed to open delivery record\)' &&
  fail "the record suffered: $(journalctl -u velt-connect --since "$since" -o cat --no-pager | grep -m 3 'elivery record')"
journalctl -u velt-connect --since "$since" -o cat --no-pager >/results/stream-journal.out
starts=$(grep -c '"msg":"Starting velt-connect daemon"' /results/stream-journal.out)
[ "$starts" -ge "$stream_cuts" ] || fail "$starts daemons started after $stream_cuts cuts"
caught=$(sed -n 's/.*"Catching up on files changed while stopped","count":\([0-9]*\).*/\1/p' \
  /results/stream-journal.out | awk '{ n += $1 } END { print n + 0 }')
say "  $stream_files files, 0 lost, $dups received more than once;" \
  "$kills kills, $restarted restarts, $starts daemons started;" \
  "$caught files taken up at starts"

# delivered_whole PATH...: whether the current receiver got each file whole.
delivered_whole() {
  local p
  for p in "$@"; do
    whole "$(basename "$p")" "$(stat -c %s "$p")" || return 1
  done
}

# journal_count FILE FROM TO TEXT: how many records of FILE (journalctl -o
# short-unix) from FROM to TO (now_us) hold TEXT.
journal_count() {
  awk -v from="$2" -v to="$3" -v text="$4" '
    { t = $1 * 1000000 }
    t >= from && t < to && index($0, text) { n++ }
    END { print n + 0 }' "$1"
}

# outage: the receiver stopped, so that connections are refused (the port
# closed) for outage_seconds; a file written every 2 s in its first 20 s,
# each failed five times and quarantined; then a receiver at the same port
# again, and every file delivered once within 10 minutes, its copy removed.
outage_files=10
outage_seconds=150
outage() {
  local paths=() p name i began quiet back last attempts probes requests
  local warns late quiet_requests
  stop_receiver
  bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null &&
    fail "port $port still takes connections"
  mark
  began=$(now_us)
  for ((i = 1; i <= outage_files; i++)); do
    nap_until $((began + (i - 1) * 2000000))
    if ((i % 2)); then
      printf -v p '/srv/pdf/outage-%02d.pdf' "$i"
      printf '%%PDF-1.4 outage %02d\n' "$i" >"$p"
    else
      printf -v p '/srv/json/outage-%02d.json' "$i"
      printf '{"outage":%d}\n' "$i" >"$p"
    fi
    paths+=("$p")
  done
  for p in "${paths[@]}"; do
    name=$(basename "$p")
    wait_until 90 [ -f "/srv/quarantine/$name" ] ||
      fail "no quarantine copy of $name"
    cmp -s "$p" "/srv/quarantine/$name" || fail "the quarantine copy of $name differs"
  done
  quiet=$(now_us)
  nap_until $((began + outage_seconds * 1000000))
  start_receiver
  back=$(now_us)
  say "  API down $(((back - began) / 1000000)) s; $outage_files files written" \
    "in its first $((2 * (outage_files - 1))) s, each quarantined" \
    "after five attempts"
  # The daemon learns that the API is back from its probe: at least 5
  # minutes after a file's failure and 4 to 6 after the last failed request.
  wait_until 600 delivered_whole "${paths[@]}" || {
    late=0
    for p in "${paths[@]}"; do
      arrived "$(basename "$p")" || late=$((late + 1))
    done
    fail "$late of $outage_files files undelivered 10 minutes after the API came back"
  }
  last=$(now_us)
  # Each is offered once: a second offer would come right after the first.
  sleep 3
  for p in "${paths[@]}"; do
    name=$(basename "$p")
    [ "$(uploads "$name")" -eq 1 ] || fail "$name sent $(uploads "$name") times"
    wait_until 10 [ ! -e "/srv/quarantine/$name" ] ||
      fail "the quarantine copy of $name, sent later, stays"
    logged_since "\"msg\":\"Sent a file that had failed\",\"file\":\"$p\"" ||
      fail "no \"Sent a file that had failed\" for $p"
    logged_since "\"msg\":\"Removed quarantine copy of a file sent later\",\"file\":\"$p\"" ||
      fail "no \"Removed quarantine copy of a file sent later\" for $p"
  done
  requests=$(grep -c '^POST ' "$rout" || true)
  [ "$requests" -eq "$outage_files" ] ||
    fail "$requests requests after the API came back for $outage_files files: $(cat "$rout")"

  # The requests of the outage: an attempt logs "Upload attempt failed", a
  # probe that fails "Files are waiting for the API".
  journalctl -u velt-connect --since "$since" -o short-unix --no-pager \
    >/results/outage-journal.out
  attempts=$(journal_count /results/outage-journal.out "$began" "$back" \
    '"msg":"Upload attempt failed"')
  [ "$attempts" -eq $((5 * outage_files)) ] ||
    fail "$attempts attempts during the outage, not 5 for each of $outage_files files"
  probes=$(journal_count /results/outage-journal.out "$began" "$back" \
    '"msg":"Files are waiting for the API"')
  warns=$(journal_count /results/outage-journal.out "$began" "$(now_us)" \
    '"msg":"Files are waiting for the API"')
  quiet_requests=$(($(journal_count /results/outage-journal.out "$quiet" \
    "$back" '"msg":"Upload attempt failed"') + $(journal_count \
    /results/outage-journal.out "$quiet" "$back" \
    '"msg":"Files are waiting for the API"')))
  say "  $outage_files files delivered after the API came back, each once," \
    "the last $(awk -v a="$back" -v b="$last" 'BEGIN { printf "%.1f", (b - a) / 60e6 }')" \
    "minutes after its return; 0 left undelivered"
  say "  $((attempts + probes)) requests during the outage ($attempts attempts" \
    "of new files, $probes probes):" \
    "$(awk -v n="$((attempts + probes))" -v a="$began" -v b="$back" \
      'BEGIN { printf "%.0f", n * 3600e6 / (b - a) }') an hour;" \
    "$quiet_requests in its last" \
    "$(((back - quiet) / 1000000)) s, once every file was quarantined"
  say "  $warns \"Files are waiting for the API\" WARNs; the $outage_files" \
    "quarantine copies removed"
}

step "an outage of the API: files written during it all delivered within 10 minutes of its return"
# 6 to 7 minutes by design: a file is offered again 5 minutes after its
# failure at the earliest. The arm64 box runs the same code under emulation,
# its slowest stage: the step is left out there.
if [ "$arch" = amd64 ]; then
  outage
else
  say "  left out in the $arch box: the amd64 box runs it"
fi

# restart_fresh: a new receiver and a new daemon, whose counters start at 0.
restart_fresh() {
  local pid
  switch_receiver
  pid=$(main_pid)
  mark
  systemctl restart velt-connect || fail "systemctl restart ended with $?"
  wait_until 20 replaced "$pid" || fail "the main process is still $pid"
  wait_until 20 logged_since "File watcher started" ||
    fail "the new daemon never started watching"
}

# seconds FROM TO: the time from FROM to TO (now_us) in seconds, to a tenth.
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1e6 }'; }

# figure FILE NAME: the value of the sample NAME (labels as written) in FILE,
# a page in Prometheus' text format; empty when FILE has none.
figure() { awk -v n="$2" '$1 == n { print $2 + 0; exit }' "$1"; }

# received KIND: how many requests for files of KIND (pdf or json) the
# current receiver read whole.
received() { grep -c "^POST /api bytes=[0-9]* filename=\"[^\"]*\.$1\"\$" "$rout" || true; }

# exporter_shows PDF JSON: whether node_exporter's page, kept in
# /results/node-exporter.out, counts PDF and JSON files sent.
exporter_shows() {
  curl -s --max-time 5 http://127.0.0.1:9100/metrics \
    >/results/node-exporter.out 2>&1 || return 1
  [ "$(figure /results/node-exporter.out 'velt_connect_files_sent_total{kind="pdf"}')" = "$1" ] &&
    [ "$(figure /results/node-exporter.out 'velt_connect_files_sent_total{kind="json"}')" = "$2" ]
}

step "node_exporter serves the daemon's figures through the guide's link"
# As the guide sets it up: Debian's prometheus-node-exporter, whose textfile
# collector reads /var/lib/prometheus/node-exporter, and a link there to the
# daemon's file; neither program is restarted for it.
restart_fresh
for f in a.pdf b.pdf; do printf '%%PDF-1.4 figures %s\n' "$f" >"/srv/pdf/figures-$f"; done
for f in a b c; do printf '{"figures":"%s"}\n' "$f" >"/srv/json/figures-$f.json"; done
for f in figures-a.pdf figures-b.pdf figures-a.json figures-b.json figures-c.json; do
  wait_until 30 arrived "$f" || fail "$f never arrived"
done
pdfs=$(received pdf)
jsons=$(received json)
ln -s /run/velt-connect/metrics.prom /var/lib/prometheus/node-exporter/velt-connect.prom ||
  fail "cannot link the metrics file"
if systemctl -q is-active prometheus-node-exporter; then
  exporter="running since the boot"
else
  systemctl start prometheus-node-exporter ||
    fail "cannot start prometheus-node-exporter: $(systemctl status prometheus-node-exporter 2>&1 | tail -n 5)"
  exporter="started"
fi
wait_until 20 curl -s -o /dev/null --max-time 5 http://127.0.0.1:9100/metrics ||
  fail "nothing answers at 127.0.0.1:9100 ($exporter): $(systemctl status prometheus-node-exporter 2>&1 | tail -n 5)"
asked=$(now_us)
# The daemon writes its file at most every 10 s.
wait_until 30 exporter_shows "$pdfs" "$jsons" ||
  fail "node_exporter does not count $pdfs PDF and $jsons JSON files sent: $(grep '^velt_connect_files_sent_total\|^node_textfile' /results/node-exporter.out)"
shown=$(seconds "$asked" "$(now_us)")
for want in 'velt_connect_running 1' 'velt_connect_record_state{state="sound"} 1' \
    'node_textfile_scrape_error 0'; do
  [ "$(figure /results/node-exporter.out "${want% *}")" = "${want##* }" ] ||
    fail "not $want: $(grep "^${want%%\{*}" /results/node-exporter.out)"
done
grep -q "^velt_connect_build_info{.*architecture=\"$arch\".*} 1\$" \
  /results/node-exporter.out ||
  fail "no build_info for $arch: $(grep '^velt_connect_build_info' /results/node-exporter.out)"
say "  node_exporter ($exporter) shows $pdfs PDF and $jsons JSON files sent," \
  "as received, within $shown s; running 1, record sound, built for $arch"

# burst_tally: reads the current receiver's lines for the burst's files and
# sets burst_requests (requests read whole) and burst_got (files
# received whole at least once).
burst_tally() {
  read -r burst_requests burst_got < <(awk '
    $1 == "POST" && $2 == "/api" && NF == 4 &&
    $4 ~ /^filename="burst-[0-9]+\.(pdf|json)"$/ { requests++; n[$4]++ }
    END { for (k in n) got++; printf "%d %d\n", requests, got }' "$rout")
}

# metrics_sent: the files sent by the running daemon, as its metrics file
# says.
metrics_sent() {
  awk '$1 ~ /^velt_connect_files_sent_total\{/ { n += $2 } END { print n + 0 }' \
    /run/velt-connect/metrics.prom
}
metrics_count_reach() { [ "$(metrics_sent)" -ge "$1" ]; }

step "a burst of small files under systemd: none lost, the metrics file counts each"
# Written as fast as the shell writes. Under user-mode emulation (arm64)
# everything in the box, journald too, is several times slower: a tenth of
# the burst there.
if [ "$arch" = amd64 ]; then burst_files=15000; else burst_files=1500; fi
restart_fresh
began=$(now_us)
for ((i = 1; i <= burst_files; i++)); do
  printf -v name 'burst-%05d' "$i"
  if ((i % 2)); then
    printf '{"b":%05d}\n' "$i" >"/srv/json/$name.json"
  else
    printf '%%PDF-1.4 b%05d\n' "$i" >"/srv/pdf/$name.pdf"
  fi
done
written=$(now_us)
for ((w = 0; w < 300; w++)); do
  burst_tally
  [ "$burst_got" -ge "$burst_files" ] && break
  sleep 1
done
all_in=$(now_us)
[ "$burst_got" -eq "$burst_files" ] ||
  fail "$((burst_files - burst_got)) of $burst_files files never arrived"
wait_until 30 metrics_count_reach "$burst_requests" ||
  fail "the metrics file counts $(metrics_sent) files sent, the receiver got $burst_requests"
burst_tally
counted=$(metrics_sent)
[ "$counted" -eq "$burst_requests" ] ||
  fail "the metrics file counts $counted files sent, the receiver got $burst_requests"
[ "$burst_requests" -eq "$burst_files" ] ||
  fail "$burst_requests requests for $burst_files files"
# The journal keeps what journald's rate limit lets through: told, not
# checked.
journalctl -u velt-connect -o cat --no-pager | grep 'burst-' >/results/burst-journal.out
kept=$(grep -c '"msg":"File sent successfully","file":"burst-' /results/burst-journal.out)
say "  $burst_files files written in $(seconds "$began" "$written") s, all" \
  "received $(seconds "$written" "$all_in") s after the last write; 0 lost," \
  "each sent once"
say "  metrics file: $counted sent; receiver: $burst_requests;" \
  "journal: $kept of $burst_files \"File sent successfully\" kept" \
  "($(wc -l </results/burst-journal.out) records of the burst in all)"

step "uninstall"
out=$(velt-connect uninstall 2>&1) || fail "uninstall ended with $?: $out"
[ "$out" = $'Running uninstall...\nService removed from systemd. To delete the binary, run \'sudo rm /usr/local/bin/velt-connect\'.' ] ||
  fail "uninstall said: $out"
state=$(systemctl is-active velt-connect)
[ "$state" = inactive ] || fail "is-active says $state"
systemctl -q is-enabled velt-connect 2>/dev/null && fail "still enabled"
[ ! -e /etc/systemd/system/velt-connect.service ] || fail "the unit is still there"
# And the drop-ins, as the guide's "Removing everything" says.
rm -r "$dropins" || fail "cannot remove $dropins"
systemctl daemon-reload || fail "daemon-reload ended with $?"
[ -z "$(systemctl show -p DropInPaths --value velt-connect)" ] ||
  fail "drop-ins still read: $(systemctl show -p DropInPaths velt-connect)"
stop_receiver

step_took
keep_journal
say "scenario passed"
echo 0 >/results/status
