// Shell completion scripts. Every script asks the program itself through the
// hidden `__complete` command (one candidate per line, "name<TAB>description",
// then ":<directive>"), so the scripts never need regenerating when commands
// or flags change.
#include <string>

#include "pkg/command/command.h"

namespace zeltra::command {

namespace {

// A shell identifier made of the program's name.
std::string Ident(const std::string& name) {
  // Works byte by byte and keeps the length: "zeltra-demo" becomes "zeltra_demo", and each byte of
  // a non-ASCII character becomes its own underscore. A leading digit may stay, because the bash,
  // zsh and fish scripts put an underscore in front.
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // expanded again. `from` must not be empty, since an empty string is found at every position and
  // the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// The directive is whatever follows the last colon, so colons in descriptions do no harm:
// "alpha<TAB>first", then ":4", gives directive 4 and the candidate "alpha". File names are the
// fallback only when there are no candidates and bit 4 is clear. When editing this or the
// templates below, keep a closing parenthesis directly followed by a double quote out of the shell
// code, because that pair ends the raw string.
const char* kBash = R"(# bash completion for @NAME@
_@IDENT@_complete() {
    local cur out directive line
    local -a words
    cur="${COMP_WORDS[COMP_CWORD]}"
    words=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    out=$("${COMP_WORDS[0]}" @REQ@ "${words[@]}" "$cur" 2>/dev/null) || return 0
    directive=${out##*:}
    out=${out%:*}
    COMPREPLY=()
    if (( (directive & 1) != 0 )); then
        return 0
    fi
    while IFS='' read -r line; do
        if [[ -n "$line" ]]; then
            COMPREPLY+=("${line%%$'\t'*}")
        fi
    done <<< "$out"
    if (( (directive & 2) != 0 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( ${#COMPREPLY[@]} == 0 )) && (( (directive & 4) == 0 )); then
        compopt -o default 2>/dev/null
    fi
    return 0
}
complete -o bashdefault -F _@IDENT@_complete @NAME@
)";

// The "#compdef" line has to stay first, where zsh looks for it when autoloading. Colons in names
// are escaped because _describe splits name from description at a colon. The ending calls the
// function directly when it is being autoloaded and registers it otherwise.
const char* kZsh = R"(#compdef @NAME@
# zsh completion for @NAME@
_@IDENT@() {
    local out directive line name desc
    local -a candidates
    out=$("${words[1]}" @REQ@ "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null) || return 1
    directive=${out##*:}
    out=${out%:*}
    if (( (directive & 1) != 0 )); then
        return 1
    fi
    for line in "${(@f)out}"; do
        [[ -z "$line" ]] && continue
        name=${line%%$'\t'*}
        name=${name//:/\\:}
        if [[ "$line" == *$'\t'* ]]; then
            desc=${line#*$'\t'}
            candidates+=("${name}:${desc}")
        else
            candidates+=("${name}")
        fi
    done
    if (( ${#candidates} > 0 )); then
        if (( (directive & 2) != 0 )); then
            _describe -t values 'values' candidates -S ''
        else
            _describe -t values 'values' candidates
        fi
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}
if [[ "${zsh_eval_context[-1]}" == "loadautofunc" ]]; then
    _@IDENT@ "$@"
else
    compdef _@IDENT@ @NAME@
fi
)";

// Fish splits the output into lines, so the last element is the directive and the rest are
// candidates, passed on with their tabs. Since -f turns off file completion, paths are added by
// hand when only the directive came back and bit 4 is clear: 0 gives paths, 4 does not.
const char* kFish = R"(# fish completion for @NAME@
function __@IDENT@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] @REQ@ $tokens[2..-1] $current 2>/dev/null)
    set -l n (count $out)
    if test $n -eq 0
        return
    end
    set -l directive (string replace -r '^:' '' -- $out[$n])
    if test (math "$directive % 2") -eq 1
        return
    end
    if test $n -gt 1
        for line in $out[1..(math $n - 1)]
            echo $line
        end
    else if test (math "floor($directive / 4) % 2") -eq 0
        __fish_complete_path $current
    end
end
complete -c @NAME@ -f -a '(__@IDENT@_complete)'
)";

// An empty current word is not among the command's elements and has to be appended. Before
// PowerShell 7.3 an empty argument to a native program was dropped, hence the quoted form. A
// missing description is replaced by the name, because CompletionResult rejects an empty tooltip.
const char* kPowerShell = R"(# powershell completion for @NAME@
Register-ArgumentCompleter -Native -CommandName '@NAME@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $elements = @($commandAst.CommandElements | ForEach-Object { $_.ToString() })
    $program = $elements[0]
    $words = @()
    if ($elements.Count -gt 1) {
        $words = @($elements[1..($elements.Count - 1)])
    }
    if ($wordToComplete -eq '') {
        if ($PSVersionTable.PSVersion -ge [version]'7.3') { $words += '' } else { $words += '""' }
    }
    $out = @(& $program @REQ@ @words 2>$null)
    if ($out.Count -eq 0) { return }
    $directive = [int]($out[-1].TrimStart(':'))
    if (($directive -band 1) -ne 0) { return }
    $lines = @()
    if ($out.Count -gt 1) { $lines = @($out[0..($out.Count - 2)]) }
    foreach ($line in $lines) {
        $parts = $line -split "`t", 2
        $name = $parts[0]
        $desc = if ($parts.Count -gt 1 -and $parts[1] -ne '') { $parts[1] } else { $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
    }
}
)";

}  // namespace

// Picks the template for the shell and fills in its three markers. The suffix "-nodesc" selects
// the protocol without descriptions: "bash-nodesc" gives the bash script calling __completeNoDesc.
std::string GenerateCompletion(Command& root, std::string_view shell_in) {
  std::string shell(shell_in);
  std::string req = "__complete";
  const std::string nodesc = "-nodesc";
  // The name must be longer than the suffix, so "-nodesc" alone is not cut to nothing but ends as
  // an unknown shell with an empty result.
  if (shell.size() > nodesc.size() && shell.compare(shell.size() - nodesc.size(), nodesc.size(), nodesc) == 0) {
    shell.resize(shell.size() - nodesc.size());
    req = "__completeNoDesc";
  }
  std::string script;
  if (shell == "bash") script = kBash;
  else if (shell == "zsh") script = kZsh;
  else if (shell == "fish") script = kFish;
  else if (shell == "powershell") script = kPowerShell;
  else return "";
  std::string name = root.Name();
  ReplaceAll(script, "@IDENT@", Ident(name));
  ReplaceAll(script, "@NAME@", name);
  ReplaceAll(script, "@REQ@", req);
  return script;
}

}  // namespace zeltra::command
