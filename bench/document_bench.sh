#!/usr/bin/env bash
# The update document under hostile answers and documents: wall time and peak memory of one
# fetch (FetchUpdateInfo against the local test server) and of one parse (ReadUpdateDocument).
# Usage: bench/document_bench.sh [SOURCE_DIR]   (default: this checkout; another checkout
# measures its code with the same cases). BENCH_PORT overrides the port 48492; BENCH_CAP_SECONDS
# (default 200) and BENCH_CAP_MIB (default 8192) end a run that goes on too long or too big.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source_dir=$(cd "${1:-$here}" && pwd)
port=${BENCH_PORT:-48492}
cap_seconds=${BENCH_CAP_SECONDS:-200}
cap_mib=${BENCH_CAP_MIB:-8192}
"$here/scripts/install-deps.sh" bench

build=$here/build/bench-document/$(basename "$source_dir")
state=$build/server
cases=$build/cases
mkdir -p "$state" "$cases"
cmake -S "$source_dir" -B "$build/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DAKTUALIZACE_BENCH=ON -DBUILD_TESTING=OFF -DUPDATE_SERVER_HOST="127.0.0.1:$port" \
  -DUPDATE_SERVER_CA_FILE="$state/ca.pem" >/dev/null
cmake --build "$build/cmake" --target document_driver >/dev/null
driver=$build/cmake/bench/document_driver

rm -f "$state/ready.txt" "$state/routes.json"
python3 "$here/tests/server/test_server.py" --state "$state" --port "$port" --ignore-stdin \
  >"$state/ready.txt" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$state/ready.txt" ] && break; sleep 0.1; done
[ -s "$state/ready.txt" ] || { echo "the test server did not start" >&2; exit 1; }

# One run of the driver, bounded in time and address space.
measure() {
  local label=$1
  shift
  local out
  out=$( (ulimit -v $((cap_mib * 1024)); /usr/bin/time -f "%e s wall, %M KiB peak" \
          timeout "$cap_seconds" "$driver" "$@") 2>&1 ) || true
  printf '%-44s %s\n' "$label" "$(echo "$out" | tr '\n' ' ')"
}

# The answer for the first profile's information script (major 5).
answer() {
  python3 - "$state/routes.json" "$1" <<'PY'
import json, sys
route = json.loads(sys.argv[2])
route.setdefault("body", "<r><verze>5</verze>")
with open(sys.argv[1] + ".tmp", "w") as out:
    json.dump({"/data/dulmaron5/dmr5acs.php": route}, out)
import os
os.replace(sys.argv[1] + ".tmp", sys.argv[1])
PY
}

echo "== fetch (FetchUpdateInfo)"
answer '{"body": "<r><verze>5.3.12.1</verze><popis>p</popis></r>"}'
measure "a real document" fetch
answer '{"endless": true, "chunked": true}'
measure "endless chunked body" fetch
answer '{"generated_length": 3000000000}'
measure "3 GB body, length announced" fetch
answer '{"endless": true, "trickle_rate": 2.0}'
measure "endless body trickled at 2 bytes/s" fetch

echo "== parse (ReadUpdateDocument)"
python3 - "$cases" <<'PY'
import os, sys
MiB = 1024 * 1024
folder = sys.argv[1]
verze = "<verze>5</verze>"
def fill(head, unit, tail, size=MiB):
    return head + unit * ((size - len(head) - len(tail)) // len(unit)) + tail
def attributes(pattern, limit):
    out, i = [], 0
    size = 0
    while True:
        item = pattern % i
        if size + len(item) > limit:
            return "".join(out)
        out.append(item); size += len(item); i += 1
docs = {
    "root-200000-attributes-2.3MB": "<r" + "".join(" a%d=''" % i for i in range(200000)) +
                                     ">" + verze + "</r>",
    "root-attributes-1MiB": "<r" + attributes(" a%d=''", MiB - 40) + ">" + verze + "</r>",
    "root-namespaces-1MiB": "<r" + attributes(" xmlns:p%d='u'", MiB - 40) + ">" + verze + "</r>",
    "dtd-64-defaults-times-elements-1MiB":
        fill("<!DOCTYPE r [<!ATTLIST a" + "".join(" a%d CDATA 'x'" % i for i in range(64)) +
             ">]><r>" + verze, "<a/>", "</r>"),
    "dtd-64-namespace-defaults-times-elements-1MiB":
        fill("<!DOCTYPE r [<!ATTLIST a" + "".join(" xmlns:p%d CDATA 'u%d'" % (i, i)
                                                   for i in range(64)) + ">]><r>" + verze,
             "<a/>", "</r>"),
    "dtd-namespace-declarations-1MiB":
        "<!DOCTYPE r [<!ATTLIST r" + attributes(" xmlns:p%d CDATA 'u'", MiB - 60) + ">]><r>" +
        verze + "</r>",
    "64-namespaces-prefixed-elements-1MiB":
        fill("<r" + "".join(" xmlns:p%d='u%d'" % (i, i) for i in range(64)) + ">" + verze,
             "<p0:b/>", "</r>"),
    "tiny-elements-1MiB": fill("<r>" + verze, "<a/>", "</r>"),
    "comments-1MiB": fill("<r>" + verze, "<!---->", "</r>"),
    "elements-of-64-attributes-1MiB":
        fill("<r>" + verze, "<a" + "".join(" a%d=''" % i for i in range(64)) + "/>", "</r>"),
    "entity-declarations-1MiB": "<!DOCTYPE r [" + attributes("<!ENTITY e%d 'x'>", MiB - 60) +
                                "]><r>" + verze + "</r>",
    "entity-references-1MiB": fill("<!DOCTYPE r [<!ENTITY e 'x'>]><r>" + verze + "<p>", "&e;",
                                   "</p></r>"),
}
for name, text in docs.items():
    with open(os.path.join(folder, name + ".xml"), "w") as out:
        out.write(text)
PY
for file in "$cases"/*.xml; do
  measure "$(basename "$file" .xml)" parse "$file"
done
