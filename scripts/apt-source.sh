#!/usr/bin/env bash
# Fetches and unpacks Debian source packages without touching the machine's apt configuration:
# a private apt configuration under STATE holds deb-src entries copied from the machine's own
# Debian entries (same addresses, suites, components and keys).
# Usage: scripts/apt-source.sh STATE DEST [PACKAGE[=VERSION]...]   (prints nothing but apt-get's
# output; without a package it only brings the lists up to date)
set -euo pipefail
state=$1 dest=$2
shift 2
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/sources.list.d" "$dest"
state=$(cd "$state" && pwd) dest=$(cd "$dest" && pwd)
# The Windows libraries and Qt for Windows are fetched side by side by the test command: one
# caller at a time brings the lists up to date and fetches into DEST.
exec 8>"$state/lock"
flock 8

# One deb-src stanza per deb stanza of the machine's Debian entries (deb822 and one-line form).
python3 - "$state/sources.list.d/debian-src.sources" <<'PY'
import glob, re, sys
stanzas = []
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for block in re.split(r"\n\s*\n", open(path, encoding="utf-8").read()):
        fields = {}
        for line in block.splitlines():
            if line.startswith("#") or ":" not in line:
                continue
            key, value = line.split(":", 1)
            fields[key.strip()] = value.strip()
        if "deb" in fields.get("Types", "").split() and "debian" in fields.get("URIs", ""):
            stanzas.append(fields)
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(path, encoding="utf-8").read().splitlines()
    except OSError:
        continue
    for line in lines:
        m = re.match(r"\s*deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)", line)
        if m and "debian" in m.group(2):
            fields = {"URIs": m.group(2), "Suites": m.group(3), "Components": m.group(4)}
            key = re.search(r"signed-by=(\S+)", m.group(1) or "")
            if key:
                fields["Signed-By"] = key.group(1).rstrip("]")
            stanzas.append(fields)
if not stanzas:
    sys.exit("no Debian entry in the machine's apt sources")
with open(sys.argv[1], "w", encoding="utf-8") as out:
    for fields in stanzas:
        out.write("Types: deb-src\n")
        for key in ("URIs", "Suites", "Components", "Signed-By"):
            if key in fields:
                out.write(f"{key}: {fields[key]}\n")
        out.write("\n")
PY

cat >"$state/apt.conf" <<CONF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$state/sources.list.d";
Dir::State::Lists "$state/lists";
Dir::Cache "$state/cache";
CONF
export APT_CONFIG="$state/apt.conf"
# Lists older than a day are read again.
if [ -z "$(find "$state/lists" -maxdepth 1 -name '*Sources*' -mtime -1 -print -quit)" ]; then
  apt-get update -q >&2
fi
cd "$dest"
# Already downloaded or unpacked sources are kept.
[ $# -eq 0 ] || apt-get source -q "$@" >&2
