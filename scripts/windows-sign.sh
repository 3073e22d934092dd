#!/usr/bin/env bash
# Signs a Windows executable in place with the code-signing certificate of the environment:
# CODESIGN_PKCS12 (a PKCS#12 file with the key and its chain), CODESIGN_PASSWORD, and
# CODESIGN_TIMESTAMP_URL for an RFC 3161 timestamp server (no timestamp without it).
# Usage: scripts/windows-sign.sh FILE.exe
set -euo pipefail
file=$1
[ -n "${CODESIGN_PKCS12:-}" ] || { echo "CODESIGN_PKCS12 names no certificate" >&2; exit 1; }
timestamp=()
[ -n "${CODESIGN_TIMESTAMP_URL:-}" ] && timestamp=(-ts "$CODESIGN_TIMESTAMP_URL")
signed=$(mktemp -u "$file.signed.XXXXXX")
trap 'rm -f "$signed"' EXIT
# The password goes through a pipe, never on a command line another user could read.
osslsigncode sign -pkcs12 "$CODESIGN_PKCS12" -readpass <(printf '%s' "${CODESIGN_PASSWORD:-}") \
  -h sha256 -n "Aktualizace" "${timestamp[@]}" -in "$file" -out "$signed" >/dev/null
chmod --reference="$file" "$signed"
mv -f "$signed" "$file"
