#!/usr/bin/env bash
# One home per facility, as a check rather than a sentence. Each rule below
# names a pattern and the one place (its home) where production code may
# contain it: a C library's interface behind its one wrapper, or a facility
# that has a shared implementation everyone else calls. A match anywhere
# else fails, naming the file, the line and the home. A place that must
# differ goes in the allow-list, one line with its reason.
#
# What is checked: the C and C++ sources git tracks under cmd/, internal/,
# pkg/ and modules/. Test code is left out, since tests may build their
# fixtures and peers by other means (an HMAC computed apart from the code
# under test, an HTTP server to talk to): tests/ and bench/, files named
# *_test.cpp, *_testpeer.cpp/.h and *_fuzz.cpp, and the test-only libraries
# in internal/…/testing/. pkg/module/testing is the runner behind
# `zeltra-module test` and is checked like any production code.
#
# Plain grep over the text, comments included: a comment that names a
# pattern is reworded or allow-listed. Takes well under a second; run by
# scripts/test.sh before the build. Exit status 1 when anything is found.
set -euo pipefail
cd "$(dirname "$0")/.."

rules=()
allows=()

# rule NAME HOMES USE PATTERN: HOMES are path prefixes separated by commas,
# or "-" where production code has no home for it at all; USE says what to
# call instead; PATTERN is an extended regular expression (git grep -E).
rule() { rules+=("$1"$'\t'"$2"$'\t'"$3"$'\t'"$4"); }
# allow PATH RULE REASON: PATH is a file, or a directory ending in "/".
allow() { allows+=("$1"$'\t'"$2"$'\t'"$3"); }

#    name        home(s)                             use instead                                       pattern
rule dir-walk    pkg/fsutil                          "fsutil::ReadDir"                                 '\b(fd)?opendir\(|\bscandir\(|directory_iterator'
rule process     pkg/process                         "process::Run, process::Start"                    '\bv?fork\(|posix_spawn|\bf?exec[lv]p?e?\(|\b(system|popen)\('
rule http        pkg/httpclient                      "httpclient::Client (libcurl only there)"          '\bcurl_|<curl/|libcurl\.so'
rule nats        pkg/natsconn                        "natsconn (the C client only there)"               'nats(Connection|Options|Subscription|Msg)_|<nats/nats\.h>'
rule libarchive  pkg/unarchive                       "unarchive (libarchive only there)"                '\barchive_(read|write|entry)_|<archive(_entry)?\.h>'
rule libgit2     internal/gitops/rollback/gitexec    "the git executor's GitClient"                     '\bgit_libgit2_|\bgit_repository_|<git2[./]|libgit2\.so'
rule sql-driver  pkg/dbutil,internal/state          "dbutil::OpenSQLite, the store's engines"          'sqlite3_open|PQconnect|<sqlite3\.h>|<libpq-fe\.h>'
rule httplib     -                                   "tests and test servers only; pkg/httpserver serves" 'httplib::|<httplib\.h>'
rule hmac        pkg/digest                          "digest::HmacSha256, digest::HmacSha256Hex"        '\bHMAC\(|HMAC_|EVP_MAC|EVP_PKEY_HMAC|<openssl/hmac\.h>'
rule json-lib    -                                   "pkg/json"                                         'nlohmann'
rule logger      internal/logging                    "logging::NewCLILogger, logging::New"              'New(Text|JSON)Handler\('
rule strings     pkg/strutil                         "strutil::TrimSpace, Trim, ToLower, ToUpper, EqualFold" '^ *((static|inline) +)*std::string(_view)? +([Tt]rim[A-Za-z]*|[Ll]ower|[Uu]pper|[Tt]o_?[Ll]ower|[Tt]o_?[Uu]pper) *\('

# Exceptions. "being reworked:" marks a place whose package is being changed
# elsewhere; its replacement follows when that change lands.
#     path                                          rule        reason
allow pkg/dynlib/dynlib.h                           http        "names libcurl only as the example of what it opens; pkg/httpclient is the caller that opens it"
allow cmd/zeltractl/main.cpp                        process     "the launcher replaces itself with zeltractl-core (execv, no child), and must stay small"
allow internal/statemgmt/render.cpp                 strings     "the templates' upper and lower map every Unicode letter, not ASCII only"
allow pkg/rego/builtins.cpp                         strings     "Rego's trim functions cut characters, not bytes (a multi-byte cut set)"
allow pkg/s3client/sigv4.cpp                        strings     "TrimValue also makes each inner run of blanks one, as a signed header value must be"

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check-homes: not a git checkout (the check reads the files git tracks)" >&2
  exit 2
fi

sources=()
for dir in cmd internal pkg modules; do
  for ext in c cc cpp h hpp inc; do sources+=(":(glob)$dir/**/*.$ext"); done
done

# One line per match: rule, home(s), use, then git grep's path:line:text.
matches=""
for r in "${rules[@]}"; do
  IFS=$'\t' read -r name homes use pattern <<<"$r"
  found=$(git grep -nE -e "$pattern" -- "${sources[@]}" || true)
  [ -z "$found" ] && continue
  matches+=$(printf '%s\n' "$found" | awk -v pre="$name"$'\t'"$homes"$'\t'"$use"$'\t' '{ print pre $0 }')$'\n'
done

allow_text=$(printf '%s\n' "${allows[@]}")
printf '%s' "$matches" | awk -F'\t' -v allow_text="$allow_text" '
  BEGIN {
    n = split(allow_text, lines, "\n")
    for (i = 1; i <= n; i++) {
      if (lines[i] == "") continue
      split(lines[i], f, "\t")
      if (f[3] == "") { printf "check-homes: allow-list entry %s (%s) gives no reason\n", f[1], f[2]; bad = 1 }
      allow_path[i] = f[1]; allow_rule[i] = f[2]; used[i] = 0
    }
    allows = n
  }
  function is_test(p) {
    return p ~ /(_test\.cpp|_testpeer\.(cpp|h)|_fuzz\.cpp)$/ || p ~ /^internal\/(.*\/)?testing\//
  }
  function under(p, prefix) {
    return p == prefix || index(p, prefix "/") == 1 || (prefix ~ /\/$/ && index(p, prefix) == 1)
  }
  NF >= 4 {
    name = $1; homes = $2; use = $3
    rest = $0; for (k = 1; k <= 3; k++) rest = substr(rest, index(rest, "\t") + 1)
    split(rest, loc, ":"); path = loc[1]; line = loc[2]
    text = substr(rest, length(path) + length(line) + 3)
    if (is_test(path)) next
    if (homes != "-") {
      nh = split(homes, h, ",")
      for (j = 1; j <= nh; j++) if (under(path, h[j])) next
    }
    for (i = 1; i <= allows; i++) {
      if (allow_rule[i] == name && under(path, allow_path[i])) { used[i] = 1; next }
    }
    gsub(/^[ \t]+/, "", text)
    if (length(text) > 100) text = substr(text, 1, 97) "..."
    where = homes == "-" ? "no production code (" use ")" : homes " (" use ")"
    printf "%s:%s: %s: belongs in %s: %s\n", path, line, name, where, text
    bad = 1
  }
  END {
    for (i = 1; i <= allows; i++) {
      if (allow_path[i] != "" && !used[i]) {
        printf "check-homes: allow-list entry %s (%s) matches nothing any more: remove it\n", allow_path[i], allow_rule[i]
        bad = 1
      }
    }
    if (bad) {
      print "check-homes: one home per facility (the table in scripts/check-homes.sh); an exception goes in its allow-list with the reason"
      exit 1
    }
  }
' || exit 1
echo "check-homes: ok (${#rules[@]} rules, ${#allows[@]} exceptions)"
