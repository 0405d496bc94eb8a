#!/bin/bash
# Runs inside the box as a one-shot unit, with systemd as PID 1: the life of
# the service as an administrator lives it, from `config` to `uninstall`.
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
receiver_pid=""
receivers=0

say() {
  echo "$*"
  echo "$*" >>/results/scenario.log
}

# step NAME: the step that a failure is reported under.
step() {
  current="$1"
  say "step: $current"
}

# fail WHY: names the step, shows the service's journal and ends the box.
fail() {
  say "FAILED: $current: $*"
  say "--- journalctl -u velt-connect (last 40) ---"
  journalctl -u velt-connect --no-pager -n 40 2>&1 |
    tee -a /results/scenario.log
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

main_pid() { systemctl show -p MainPID --value velt-connect; }

# uploads NAME: how many requests the current receiver got for NAME.
uploads() { grep -c "^POST /api bytes=[0-9]* filename=\"$1\"\$" "$rout" || true; }
# arrived NAME: whether the current receiver got NAME.
arrived() { [ "$(uploads "$1")" -ge 1 ]; }

# mark: the records that logged_since looks at begin now.
mark() { since=$(date '+%Y-%m-%d %H:%M:%S'); }
# logged_since TEXT: whether a record of the service (its own or systemd's
# about it) since `mark` holds TEXT. Read from a file, not a pipe: grep
# leaving early must not fail the test through pipefail.
logged_since() {
  grep -q -- "$1" < <(journalctl -u velt-connect --since "$since" -o cat --no-pager)
}
# replaced OLD_PID: whether a main process other than OLD_PID runs.
replaced() {
  local pid
  pid=$(main_pid)
  [ "$pid" != 0 ] && [ "$pid" != "$1" ]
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
mark
out=$(velt-connect install 2>&1) || fail "install ended with $?: $out"
[ "$out" = $'Setting up systemd service...\nService installed and started successfully.' ] ||
  fail "install said: $out"
[ "$(systemctl is-enabled velt-connect)" = enabled ] || fail "not enabled"
wait_until 20 systemctl -q is-active velt-connect || fail "not active"
wait_until 20 logged_since "File watcher started" ||
  fail "the daemon never started watching"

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

step "a refused file: five attempts, then a quarantine copy"
stop_receiver
start_receiver --status 500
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

step "a watched directory removed and made again: status 1, then back"
restarts=$(systemctl show -p NRestarts --value velt-connect)
mark
rm -rf /srv/json
mkdir /srv/json
wait_until 30 logged_since "Watched directory was removed or moved, exiting" ||
  fail "the daemon did not notice"
wait_until 30 sh -c '[ "$(systemctl show -p NRestarts --value velt-connect)" -gt '"$restarts"' ]' ||
  fail "systemd did not restart it"
logged_since 'Main process exited, code=exited, status=1/FAILURE' ||
  fail "the daemon did not end with status 1"
wait_until 20 logged_since "File watcher started" || fail "no new daemon watching"
echo '{"n":4}' >/srv/json/fourth.json
wait_until 30 arrived fourth.json || fail "fourth.json never arrived"
say "  ended with status 1, restarted by systemd, fourth.json arrived"

step "uninstall"
out=$(velt-connect uninstall 2>&1) || fail "uninstall ended with $?: $out"
[ "$out" = $'Running uninstall...\nService removed from systemd. To delete the binary, run \'sudo rm /usr/local/bin/velt-connect\'.' ] ||
  fail "uninstall said: $out"
state=$(systemctl is-active velt-connect)
[ "$state" = inactive ] || fail "is-active says $state"
systemctl -q is-enabled velt-connect 2>/dev/null && fail "still enabled"
[ ! -e /etc/systemd/system/velt-connect.service ] || fail "the unit is still there"
stop_receiver

say "scenario passed"
echo 0 >/results/status
