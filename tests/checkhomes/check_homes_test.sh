#!/usr/bin/env bash
# scripts/check-homes.sh on a small repository of its own, holding the
# script, the files its allow-list names (copied as they are) and a few
# files made here: a match outside its home is reported with its file, line
# and home; homes, test code, tests/ and bench/ are not; an allow-list line
# that matches nothing any more fails the check.
set -euo pipefail
src=${1:?usage: check_homes_test.sh <source directory>}
work=$(mktemp -d "${TMPDIR:-/tmp}/check-homes-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work/home GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
mkdir -p "$HOME"
repo=$work/repo
mkdir -p "$repo/scripts"
cp "$src/scripts/check-homes.sh" "$repo/scripts/"
sed -n 's/^allow \([^ ]*\) .*/\1/p' "$src/scripts/check-homes.sh" | sort -u | while read -r f; do
  mkdir -p "$repo/$(dirname "$f")"
  cp "$src/$f" "$repo/$f"
done
put() {
  mkdir -p "$repo/$(dirname "$1")"
  printf '%s\n' "$2" >"$repo/$1"
}
git -C "$repo" init -q

failures=0
# expect NAME STATUS OUTPUT: the check's exit status and its whole output.
expect() {
  local status=0 out
  git -C "$repo" add -A
  out=$(bash "$repo/scripts/check-homes.sh" 2>&1) || status=$?
  if [ "$status" != "$2" ] || [ "$out" != "$3" ]; then
    echo "FAIL $1: status $status (want $2)"
    diff <(printf '%s\n' "$3") <(printf '%s\n' "$out") || true
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}
footer="check-homes: one home per facility (the table in scripts/check-homes.sh); an exception goes in its allow-list with the reason"

put pkg/fsutil/walk.cpp 'DIR* d = ::fdopendir(fd);'
put internal/a/list_test.cpp 'DIR* d = ::opendir(p);'
put internal/a/testing/peer.cpp 'httplib::Server srv;'
put tests/support/list.cpp 'DIR* d = ::opendir(p);'
put bench/x/x.cpp 'pid_t pid = ::fork();'
rules=$(grep -c '^rule ' "$src/scripts/check-homes.sh")
exceptions=$(grep -c '^allow ' "$src/scripts/check-homes.sh")
expect "homes, test code and allowed places pass" 0 "check-homes: ok ($rules rules, $exceptions exceptions)"

put internal/a/list.cpp $'// The entries, sorted.\n  DIR* d = ::opendir(p);'
put cmd/b/main.cpp '#include <httplib.h>'
put pkg/c/c.cpp $'namespace {\nstd::string_view trimSpace(std::string_view s) {'
put internal/d/sign.cpp $'#include "pkg/digest/digest.h"\n\n  HMAC(EVP_sha256(), k, n, d, len, md, &md_len);'
expect "a match outside its home names file, line and home" 1 "internal/a/list.cpp:2: dir-walk: belongs in pkg/fsutil (fsutil::ReadDir): DIR* d = ::opendir(p);
cmd/b/main.cpp:1: httplib: belongs in no production code (tests and test servers only; pkg/httpserver serves): #include <httplib.h>
internal/d/sign.cpp:3: hmac: belongs in pkg/digest (digest::HmacSha256, digest::HmacSha256Hex): HMAC(EVP_sha256(), k, n, d, len, md, &md_len);
pkg/c/c.cpp:2: strings: belongs in pkg/strutil (strutil::TrimSpace, Trim, ToLower, ToUpper, EqualFold): std::string_view trimSpace(std::string_view s) {
$footer"

rm "$repo/internal/a/list.cpp" "$repo/cmd/b/main.cpp" "$repo/pkg/c/c.cpp" "$repo/internal/d/sign.cpp"
: >"$repo/cmd/zeltractl/main.cpp"
expect "an exception that matches nothing any more fails" 1 "check-homes: allow-list entry cmd/zeltractl/main.cpp (process) matches nothing any more: remove it
$footer"

[ "$failures" = 0 ]
