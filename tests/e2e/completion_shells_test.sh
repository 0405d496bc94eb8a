#!/usr/bin/env bash
# The shell programs below are single-quoted on purpose.
# shellcheck disable=SC2016
# Runs the completion scripts printed by `velt-connect completion <shell>` in
# real shells against the program itself.
# Usage: completion_shells_test.sh /path/to/velt-connect
set -u

if (( $# != 1 )) || [[ ! -x $1 ]]; then
  echo "usage: $0 /path/to/velt-connect (an executable)" >&2
  exit 2
fi
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/home"
ln -s "$bin" "$tmp/bin/velt-connect"
export PATH="$tmp/bin:$PATH" HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_DATA_HOME="$tmp/home/.local/share"
unset COLUMNS
limit=(timeout 30)

failures=0
pass() { echo "PASS $1"; }
fail() {
  echo "FAIL $1"
  shift
  printf '    %s\n' "$@"
  failures=$((failures + 1))
}
# expect NAME EXPECTED ACTUAL
expect() {
  if [[ $2 == "$3" ]]; then
    pass "$1"
  else
    fail "$1" "expected: $(printf '%q' "$2")" "actual:   $(printf '%q' "$3")"
  fi
}

# The candidate lines the program itself gives for WORDS..., without the
# directive line.
candidates() {
  "${limit[@]}" velt-connect "$@" 2>/dev/null | sed '$d'
}

# --- scripts ---------------------------------------------------------------
shells=(bash zsh fish powershell)
for sh in "${shells[@]}"; do
  for variant in desc nodesc; do
    flag=()
    [[ $variant == nodesc ]] && flag=(--no-descriptions)
    out="$tmp/$sh.$variant"
    what="completion $sh${flag[*]/#/ } prints a script"
    if "${limit[@]}" "$bin" completion "$sh" "${flag[@]}" >"$out" 2>"$tmp/err" &&
      [[ -s $out ]]; then
      pass "$what"
    else
      fail "$what" "$(cat "$tmp/err")"
    fi
  done
  # The two variants differ only in the request command word.
  if diff <(sed 's/__completeNoDesc/__complete/g' "$tmp/$sh.nodesc") \
    "$tmp/$sh.desc" >"$tmp/diff" && grep -q __completeNoDesc "$tmp/$sh.nodesc"; then
    pass "$sh: --no-descriptions only changes the request word"
  else
    fail "$sh: --no-descriptions only changes the request word" "$(head -20 "$tmp/diff")"
  fi
done

# --- syntax ----------------------------------------------------------------
for sh in bash zsh fish; do
  if ! command -v "$sh" >/dev/null; then
    echo "SKIP $sh is not installed: no syntax or run checks for it"
    continue
  fi
  for variant in desc nodesc; do
    if "${limit[@]}" "$sh" -n "$tmp/$sh.$variant" 2>"$tmp/err"; then
      pass "$sh -n on the $variant script"
    else
      fail "$sh -n on the $variant script" "$(cat "$tmp/err")"
    fi
  done
done
if grep -q "Register-ArgumentCompleter -Native -CommandName 'velt-connect'" \
  "$tmp/powershell.desc"; then
  pass "powershell script registers a native completer (not run here)"
else
  fail "powershell script registers a native completer (not run here)"
fi

# --- bash ------------------------------------------------------------------
# bash_complete SCRIPT COMP_TYPE LINE: COMPREPLY, one entry a line, from the
# function the script registers for velt-connect.
bash_complete() {
  "${limit[@]}" bash --norc --noprofile -c '
    source "$1" || exit 3
    reg=$(complete -p velt-connect) || exit 4
    fn=${reg##*-F }; fn=${fn%% *}
    COMP_LINE=$3 COMP_POINT=${#3} COMP_TYPE=$2
    read -r -a COMP_WORDS <<<"$COMP_LINE"
    [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMPREPLY=()
    "$fn" velt-connect "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    (( ${#COMPREPLY[@]} )) && printf "%s\n" "${COMPREPLY[@]}"
    exit 0
  ' bash "$1" "$2" "$3" 2>&1
}

if command -v bash >/dev/null; then
  for variant in desc nodesc; do
    s="$tmp/bash.$variant"
    expect "bash $variant: TAB on 'velt-connect st'" $'start\nstatus\nstop' \
      "$(bash_complete "$s" 9 'velt-connect st')"
    expect "bash $variant: TAB on 'velt-connect completion '" \
      $'bash\nfish\npowershell\nzsh' "$(bash_complete "$s" 9 'velt-connect completion ')"
    got=$(bash_complete "$s" 9 'velt-connect update --')
    if grep -qx -- --help <<<"$got" && grep -qx -- --version <<<"$got"; then
      pass "bash $variant: TAB on 'velt-connect update --' offers --help and --version"
    else
      fail "bash $variant: TAB on 'velt-connect update --' offers --help and --version" \
        "actual: $(printf '%q' "$got")"
    fi
  done

  # Listing with descriptions: the name padded to the longest name, two
  # blanks, then the description in parentheses.
  want=$(candidates __complete st | awk -F'\t' '
    { name[NR] = $1; desc[NR] = $2; if (length($1) > w) w = length($1) }
    END { for (i = 1; i <= NR; i++) printf "%-*s  (%s)\n", w, name[i], desc[i] }')
  if [[ $(candidates __complete st | cut -f2 | grep -c .) == 3 ]]; then
    expect "bash desc: listing 'velt-connect st' shows descriptions" "$want" \
      "$(bash_complete "$tmp/bash.desc" 63 'velt-connect st')"
  else
    fail "bash desc: listing 'velt-connect st' shows descriptions" \
      "the program gives no three described candidates for 'st'"
  fi
  expect "bash nodesc: listing 'velt-connect st' shows plain names" \
    $'start\nstatus\nstop' "$(bash_complete "$tmp/bash.nodesc" 63 'velt-connect st')"
fi

# --- fish ------------------------------------------------------------------
if command -v fish >/dev/null; then
  for variant in desc nodesc; do
    request=__complete
    [[ $variant == nodesc ]] && request=__completeNoDesc
    want=$(candidates "$request" st)
    got=$("${limit[@]}" fish --no-config -c \
      'source $argv[1]; and complete -C"velt-connect st"' "$tmp/fish.$variant" 2>&1)
    if [[ $variant == desc && $want != *$'\t'* ]]; then
      fail "fish desc: 'velt-connect st'" "the program gives no descriptions for 'st'"
      continue
    fi
    expect "fish $variant: 'velt-connect st' names" $'start\nstatus\nstop' \
      "$(cut -f1 <<<"$got")"
    expect "fish $variant: 'velt-connect st' lines as the program gives them" \
      "$want" "$got"
    got=$("${limit[@]}" fish --no-config -c \
      'source $argv[1]; and complete -C"velt-connect completion "' "$tmp/fish.$variant" 2>&1)
    expect "fish $variant: 'velt-connect completion ' names" \
      $'bash\nfish\npowershell\nzsh' "$(cut -f1 <<<"$got")"
  done
fi

if (( failures )); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all completion checks passed"
exit 0
