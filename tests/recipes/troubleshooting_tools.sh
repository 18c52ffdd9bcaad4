#!/usr/bin/env bash
# The checks the troubleshooting rows suggest, with tools a minimal system
# lacks: python3's json.tool names the fault in each manifest the launcher
# ignores, and file(1) spots a script with CRLF line endings. Skips, saying
# so, where either is not installed.
. "$(dirname "$0")/lib.sh"

missing=()
command -v python3 >/dev/null || missing+=("python3 (Debian package python3)")
command -v file >/dev/null || missing+=("file (Debian package file)")
if ((${#missing[@]} > 0)); then
  skip "the README's checks need $(printf '%s and ' "${missing[@]}" | sed 's/ and $//'), not installed here"
fi

for document in "${not_strict_json[@]}"; do
  printf '%s\n' "$document" >manifest.json
  if python3 -m json.tool manifest.json >/dev/null 2>json.err; then
    fail "python3 -m json.tool accepts: $document"
  fi
  [[ -s json.err ]] || fail "python3 -m json.tool names no fault in: $document"
done
# The fault the README quotes.
printf '{\n  "services": ["web",]\n}\n' >manifest.json
python3 -m json.tool manifest.json >/dev/null 2>json.err && fail "json.tool accepts a trailing comma"
grep -q 'Expecting value: line 2 column 22 (char 23)' json.err ||
  fail "json.tool said: $(cat json.err)"
printf '\xef\xbb\xbf{"services": ["web"]}\n' >manifest.json
python3 -m json.tool manifest.json >/dev/null 2>json.err && fail "json.tool accepts a byte-order mark"
grep -q 'Unexpected UTF-8 BOM' json.err || fail "json.tool said: $(cat json.err)"

printf '#!/bin/sh\r\nexit 0\r\n' | service web
[[ $(file apps/bin/web) == *"with CRLF line terminators"* ]] || fail "file says: $(file apps/bin/web)"
