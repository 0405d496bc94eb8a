#!/usr/bin/env bash
# Checks the Prometheus alert rules that the guide gives with promtool, and
# tests that they fire as the guide says on the series of a test file. The
# rules are the ```yaml block on the line after the guide's marker line.
# Exits 77 (skipped) when promtool is not installed.
# Usage: alert_rules_test.sh /path/to/admin.md /path/to/alert_rules_test.yml
set -u

if (( $# != 2 )) || [[ ! -f $1 ]] || [[ ! -f $2 ]]; then
  echo "usage: $0 /path/to/admin.md /path/to/alert_rules_test.yml" >&2
  exit 2
fi
if ! command -v promtool >/dev/null 2>&1; then
  echo "SKIP: promtool is not installed (Debian package prometheus)"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rules="$tmp/velt-connect.rules.yml"

# The test file names the rules file by its base name, which promtool takes
# from the test file's directory.
if ! awk -v out="$rules" '
  state == 0 && /^<!-- alert-rules: / { state = 1; next }
  state == 1 { if ($0 != "```yaml") exit 3; state = 2; next }
  state == 2 && $0 == "```" { state = 3; exit }
  state == 2 { print > out }
  END { if (state != 3) exit 3 }
' "$1" || [[ ! -s $rules ]]; then
  echo "FAIL $1 has no \`\`\`yaml block, closed, on the line after its \"<!-- alert-rules: \" line"
  exit 1
fi
cp "$2" "$tmp/alert_rules_test.yml"

failures=0
if promtool check rules "$rules"; then
  echo "PASS promtool check rules: the guide's rules"
else
  echo "FAIL promtool check rules: the guide's rules"
  failures=$((failures + 1))
fi
if (cd "$tmp" && promtool test rules alert_rules_test.yml); then
  echo "PASS promtool test rules $(basename "$2")"
else
  echo "FAIL promtool test rules $(basename "$2")"
  failures=$((failures + 1))
fi
(( failures == 0 ))
