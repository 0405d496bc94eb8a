/*
 * Builds the completion scripts and their help texts by filling placeholders in constant
 * templates. Each script follows the same course inside its shell: take the words up to the
 * cursor, run the first one with the request word and the rest, read the directive from the last
 * output line, and turn the lines before it into candidates. A missing directive or its bit 1 ends
 * the work with nothing offered. Expand() makes a new string on each call, and no state is kept
 * between calls.
 */
#include "cmd/completion_scripts.h"

#include <string_view>

namespace velt::cmd {
namespace {

// The scripts register completion under this name, but run whatever first word the user typed, so
// a path to the program works too. The long help in completion_cmd.cc spells the name out by
// itself, so a rename has to touch both.
constexpr std::string_view kProgramName = "velt-connect";

// The templates below use three placeholders:
//   @@PROG@@     the program name,
//   @@FUNC@@     a shell identifier made from it (__velt_connect_complete),
//   @@REQUEST@@  __complete or __completeNoDesc.

constexpr std::string_view kBashScript = R"script(# bash completion for @@PROG@@
# Load into the current shell:  source <(@@PROG@@ completion bash)
# Candidates come from "@@PROG@@ @@REQUEST@@ <words up to the cursor>".

@@FUNC@@() {
    local line=${COMP_LINE:0:${COMP_POINT:-${#COMP_LINE}}}
    local -a words=() lines=() names=() descs=()
    # Split on blanks only, so that words with '=' or ':' stay whole.
    IFS=$' \t\n' read -r -d '' -a words <<<"$line"
    [[ $line == *[[:blank:]] ]] && words+=("")
    while (( ${#words[@]} > 2 )) && [[ ${words[0]} =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
        words=("${words[@]:1}")
    done
    (( ${#words[@]} >= 2 )) || return 0
    local prog=${words[0]} cur=${words[${#words[@]}-1]}
    [[ $prog == '~/'* ]] && prog=$HOME/${prog:2}

    mapfile -t lines < <("$prog" @@REQUEST@@ "${words[@]:1}" 2>/dev/null </dev/null)
    local -i n=${#lines[@]} directive=-1 has_desc=0 i
    if (( n > 0 )) && [[ ${lines[n-1]} =~ ^:([0-9]{1,9})$ ]]; then
        directive=$((10#${BASH_REMATCH[1]}))
        unset 'lines[n-1]'
    fi
    COMPREPLY=()
    # No directive means the program failed: offer nothing, like bit 1.
    (( directive < 0 || (directive & 1) )) && return 0

    local item name
    for item in "${lines[@]}"; do
        name=${item%%$'\t'*}
        [[ -n $name ]] || continue
        names+=("$name")
        if [[ $item == *$'\t'* && -n ${item#*$'\t'} ]]; then
            descs+=("${item#*$'\t'}")
            has_desc=1
        else
            descs+=("")
        fi
    done
    if (( ${#names[@]} == 0 )); then
        (( directive & 4 )) || compopt -o default 2>/dev/null
        return 0
    fi
    (( directive & 2 )) && compopt -o nospace 2>/dev/null

    # Bash replaces only the part of the word after its last COMP_WORDBREAKS
    # character, so that part is cut off the front of every candidate.
    local pre=""
    for (( i = ${#cur} - 1; i >= 0; i-- )); do
        if [[ ${COMP_WORDBREAKS-} == *"${cur:i:1}"* ]]; then
            pre=${cur:0:i+1}
            break
        fi
    done
    if [[ -n $pre ]]; then
        for i in "${!names[@]}"; do
            [[ ${names[i]} == "$pre"* ]] && names[i]=${names[i]:${#pre}}
        done
    fi

    # Listing alternatives ('?', or '!' and '@' with show-all-if-*): show
    # "name  (description)"; any other request gets plain names.
    if (( has_desc && ${#names[@]} > 1 )) && [[ ${COMP_TYPE-} =~ ^(63|33|64)$ ]]; then
        local -i width=0 max=${COLUMNS:-0}
        local entry
        for i in "${!names[@]}"; do
            (( ${#names[i]} > width )) && width=${#names[i]}
        done
        for i in "${!names[@]}"; do
            entry=${names[i]}
            if [[ -n ${descs[i]} ]]; then
                printf -v entry '%-*s  (%s)' "$width" "${names[i]}" "${descs[i]}"
                if (( max > 0 && ${#entry} > max - 1 )); then
                    if (( max - 5 > width + 3 )); then
                        entry="${entry:0:max-5}...)"
                    else
                        entry=${names[i]}
                    fi
                fi
            fi
            COMPREPLY+=("$entry")
        done
    else
        COMPREPLY=("${names[@]}")
    fi
    return 0
}

complete -F @@FUNC@@ @@PROG@@
)script";

// The text must start with "#compdef" right after the opening parenthesis, because compinit reads
// the first line of a file. When zsh autoloads the file from $fpath, the whole text is the body of
// the function named after it; funcstack[1] then matches and the last block runs the completion at
// once. When sourced, the block registers the function instead. (Q) strips the user's quoting, and
// (@) inside quotes keeps empty words. Colons in names are escaped because _describe splits name
// and description at a colon. The length limit of 10 is the colon plus nine digits.
constexpr std::string_view kZshScript = R"script(#compdef @@PROG@@
# zsh completion for @@PROG@@
# Load into the current shell:  source <(@@PROG@@ completion zsh)
# or save as _@@PROG@@ in a directory on $fpath.

@@FUNC@@() {
  local prog=${(Q)words[1]} out line name
  local -i directive=-1
  local -a args lines candidates
  [[ $prog == '~/'* ]] && prog=$HOME/${prog:2}
  args=("${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}")
  out=$("$prog" @@REQUEST@@ "${args[@]}" 2>/dev/null </dev/null)
  lines=("${(@f)out}")
  line=${lines[-1]:-}
  if [[ $line == :[0-9]* && ${line#:} != *[^0-9]* && ${#line} -le 10 ]]; then
    directive=${line#:}
    lines[-1]=()
  fi
  # No directive means the program failed: offer nothing, like bit 1.
  (( directive < 0 || (directive & 1) )) && return 1

  for line in "${lines[@]}"; do
    name=${line%%$'\t'*}
    [[ -n $name ]] || continue
    name=${name//:/\\:}
    if [[ $line == *$'\t'?* ]]; then
      candidates+=("$name:${line#*$'\t'}")
    else
      candidates+=("$name")
    fi
  done
  if (( ${#candidates} == 0 )); then
    (( directive & 4 )) && return 1
    _files
    return
  fi
  if (( directive & 2 )); then
    _describe -t @@PROG@@ '@@PROG@@' candidates -S ''
  else
    _describe -t @@PROG@@ '@@PROG@@' candidates
  fi
}

if [[ ${funcstack[1]-} == _@@PROG@@ ]]; then
  # Loaded from $fpath as the completion function itself.
  @@FUNC@@ "$@"
elif (( ${+functions[compdef]} )); then
  compdef @@FUNC@@ @@PROG@@
else
  print -u2 -- "@@PROG@@: zsh completion is not enabled; run: autoload -U compinit && compinit"
fi
)script";

// "$current" is quoted so that an empty word still arrives as one argument; otherwise the program
// would take the word before it for the one being completed. Fish itself splits a printed line at
// the tab into name and description. The directive bits are tested by arithmetic: for 4, floor(4 /
// 4) % 2 is 1 and no files are offered, while for 0 it is 0 and paths are. Old completions are
// erased first, so loading the script twice leaves one registration, and -f turns off the shell's
// own file names.
constexpr std::string_view kFishScript = R"script(# fish completion for @@PROG@@
# Load into the current shell:  @@PROG@@ completion fish | source

function @@FUNC@@ --description 'Candidates from @@PROG@@'
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    test (count $tokens) -gt 0; or return
    set -l prog (string replace -r '^~/' "$HOME/" -- $tokens[1])
    set -e tokens[1]
    set -l out ($prog @@REQUEST@@ $tokens "$current" 2>/dev/null </dev/null)
    set -l directive -1
    if test (count $out) -gt 0; and string match -qr '^:[0-9]{1,9}$' -- $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    # No directive means the program failed: offer nothing, like bit 1.
    if test $directive -lt 0; or test (math "$directive % 2") -eq 1
        return
    end
    set -l found 0
    for line in $out
        string match -qr '^[^\t]' -- $line; or continue
        printf '%s\n' $line
        set found 1
    end
    if test $found -eq 0; and test (math "floor($directive / 4) % 2") -eq 0
        functions -q __fish_complete_path; and __fish_complete_path "$current"
    end
end

complete -c @@PROG@@ -e
complete -c @@PROG@@ -f -a '(@@FUNC@@)'
)script";

// With "velt-connect " the extent is 12 characters long and the cursor stands at 13, so the line
// is padded to 13; the trailing blank then adds the empty second word, without which the count
// check would return early. LASTEXITCODE is restored in `finally`, so pressing Tab does not change
// what the user sees there. The tooltip falls back to the name because CompletionResult rejects an
// empty one. Names with special characters are put in single quotes, with inner ones doubled: a'b
// becomes 'a''b'.
constexpr std::string_view kPowershellScript =
    R"script(# powershell completion for @@PROG@@
# Load into the current session:
#   @@PROG@@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '@@PROG@@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    # The words of the command up to the cursor; a blank before the cursor
    # starts a new, empty word.
    $line = $commandAst.Extent.Text
    $cut = $cursorPosition - $commandAst.Extent.StartOffset
    if ($cut -lt 0) { $cut = 0 }
    # The extent ends at the last word; blanks typed after it lie beyond.
    if ($cut -gt $line.Length) { $line = $line.PadRight($cut) }
    $line = $line.Substring(0, $cut)
    $words = @($line -split '\s+' | Where-Object { $_ -ne '' })
    if ($words.Count -gt 0 -and ($words[0] -eq '&' -or $words[0] -eq '.')) {
        $words = @($words | Select-Object -Skip 1)
    }
    if ($line -match '\s$') { $words += '' }
    if ($words.Count -lt 2) { return }
    $program = $words[0] -replace '^["'']|["'']$', ''
    $arguments = @($words | Select-Object -Skip 1)

    # Before 7.3, and in legacy mode, PowerShell drops empty arguments of
    # native programs.
    $version = $PSVersionTable.PSVersion
    $passing = Get-Variable -Name PSNativeCommandArgumentPassing -ValueOnly -ErrorAction Ignore
    if ($version.Major -lt 7 -or ($version.Major -eq 7 -and $version.Minor -lt 3) -or "$passing" -eq 'Legacy') {
        $arguments = @($arguments | ForEach-Object { if ($_ -eq '') { '""' } else { $_ } })
    }

    $savedExitCode = Get-Variable -Name LASTEXITCODE -Scope Global -ValueOnly -ErrorAction Ignore
    try {
        $output = @(& $program '@@REQUEST@@' @arguments 2>$null)
    } catch {
        return
    } finally {
        $global:LASTEXITCODE = $savedExitCode
    }
    if ($output.Count -eq 0) { return }
    # No directive means the program failed: offer nothing, like bit 1.
    $last = "$($output[$output.Count - 1])"
    if (-not ($last -match '^:(\d{1,9})$')) { return }
    $directive = [int]$Matches[1]
    if (($directive -band 1) -ne 0) { return }

    for ($i = 0; $i -lt $output.Count - 1; $i++) {
        $entry = "$($output[$i])"
        $tab = $entry.IndexOf([char]9)
        $name = $entry
        $tooltip = ''
        if ($tab -ge 0) {
            $name = $entry.Substring(0, $tab)
            $tooltip = $entry.Substring($tab + 1)
        }
        if ($name -eq '') { continue }
        if ($tooltip -eq '') { $tooltip = $name }
        $completion = $name
        if ($name -match '[\s''"`$;(){}|&,<>@#]') {
            $completion = "'" + ($name -replace "'", "''") + "'"
        }
        [System.Management.Automation.CompletionResult]::new($completion, $name, 'ParameterValue', $tooltip)
    }
}
)script";

// The text asks for a root shell because the shell, not the program, opens the file after ">";
// putting sudo before the program alone would not give the redirection root's rights.
constexpr std::string_view kBashHelp =
    R"help(Generate the autocompletion script for the bash shell.

The script works without the bash-completion package.

To load completions in the current shell session:

    source <(@@PROG@@ completion bash)

To load completions for every new session, run once as root (for example
after "sudo -i"):

    @@PROG@@ completion bash > /etc/bash_completion.d/@@PROG@@

The bash-completion package loads that file; if it is not installed, add the
"source" line above to ~/.bashrc instead. New shells pick up the change.
)help";

constexpr std::string_view kZshHelp =
    R"help(Generate the autocompletion script for the zsh shell.

Completion must be enabled in zsh. If it is not, add this line to ~/.zshrc:

    autoload -U compinit; compinit

To load completions in the current shell session:

    source <(@@PROG@@ completion zsh)

To load completions for every new session, run once in zsh (as root if the
directory belongs to root):

    @@PROG@@ completion zsh > "${fpath[1]}/_@@PROG@@"

Then start a new shell; if the completions do not appear, remove
~/.zcompdump and start another one.
)help";

// Fish finds completions by command name, so the file must be called after the program with
// ".fish" added. The mkdir comes first because a redirection does not create directories.
constexpr std::string_view kFishHelp =
    R"help(Generate the autocompletion script for the fish shell.

To load completions in the current shell session:

    @@PROG@@ completion fish | source

To load completions for every new session, run once:

    mkdir -p ~/.config/fish/completions
    @@PROG@@ completion fish > ~/.config/fish/completions/@@PROG@@.fish

New shells pick up the change. With --no-descriptions the script shows the
candidates without their descriptions.
)help";

// Out-String is needed because a native program's output comes down the pipeline line by line, and
// Invoke-Expression would try to run each line of the script block separately.
constexpr std::string_view kPowershellHelp =
    R"help(Generate the autocompletion script for the powershell shell.

To load completions in the current shell session:

    @@PROG@@ completion powershell | Out-String | Invoke-Expression

To load completions for every new session, add the line above to your
PowerShell profile, the file whose path is in $PROFILE (create it if it does
not exist). New sessions pick up the change.
)help";

// Replaces from left to right and resumes the search behind the inserted text, so a `to` that
// contains `from` cannot loop. `from` must not be empty: it would match at the same place again
// and again and the text would grow without end. Neither view may point into `text`, which changes
// during the loop.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// "__velt_connect_complete": the program name with every character that may
// not appear in a shell function name turned into '_'.
std::string FunctionName() {
  std::string name = "__";
  for (char c : kProgramName) {
    // The ranges are written out so that the result does not depend on the locale, as isalnum
    // would, and a negative char is no special case. A character of several bytes gives one '_'
    // for each byte.
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '_';
    name += word ? c : '_';
  }
  return name + "_complete";
}

// Works on a copy, since the templates are constants. The order of the three replacements does not
// matter as long as no inserted value contains a placeholder. A placeholder not handled here stays
// in the output as it is, so a new one needs its own line.
std::string Expand(std::string_view tmpl, bool descriptions) {
  std::string text(tmpl);
  ReplaceAll(text, "@@REQUEST@@",
             descriptions ? "__complete" : "__completeNoDesc");
  ReplaceAll(text, "@@FUNC@@", FunctionName());
  ReplaceAll(text, "@@PROG@@", kProgramName);
  return text;
}

}  // namespace

// The bash template lists "name  (description)" within the terminal width. With COLUMNS at 80, an
// entry over 79 characters is cut to 75 plus "...)", 79 in all, if the widest name is under 72;
// otherwise only the name is shown. The 10# prefix keeps a directive with a leading zero from
// being read as octal. The template contains a parenthesis followed by a quote, so its raw string
// needs the named delimiter.
std::string BashCompletionScript(bool descriptions) {
  return Expand(kBashScript, descriptions);
}
std::string ZshCompletionScript(bool descriptions) {
  return Expand(kZshScript, descriptions);
}
std::string FishCompletionScript(bool descriptions) {
  return Expand(kFishScript, descriptions);
}
// All four script functions share one signature, because newShellCmd() takes them as pointers of
// the same type.
std::string PowershellCompletionScript(bool descriptions) {
  return Expand(kPowershellScript, descriptions);
}

// The help templates hold no @@REQUEST@@, so the flag passed here and in the three functions below
// has no effect on the text.
std::string BashCompletionLongHelp() { return Expand(kBashHelp, true); }
std::string ZshCompletionLongHelp() { return Expand(kZshHelp, true); }
std::string FishCompletionLongHelp() { return Expand(kFishHelp, true); }
std::string PowershellCompletionLongHelp() {
  return Expand(kPowershellHelp, true);
}

}  // namespace velt::cmd
