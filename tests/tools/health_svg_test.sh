#!/usr/bin/env bash
# simulate --json prints one JSON document; the health picture it draws, and
# the one chart draws from its CSV, parse as XML with a point per pass and
# render to a PNG that is not blank.
#   bash tests/tools/health_svg_test.sh VIREON
set -uo pipefail
vireon=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

"$vireon" simulate --passes 3 --decay 4 --json --health-csv "$scratch/health.csv" --health-svg "$scratch/health.svg" \
  >"$scratch/summary.json" 2>"$scratch/lines.txt" || fail "simulate ended with $?: $(tail -3 "$scratch/lines.txt")"
python3 - "$scratch/summary.json" <<'PY' || fail "the summary is not the JSON document it should be: $(head -c 300 "$scratch/summary.json")"
import json, sys
summary = json.load(open(sys.argv[1]))
assert summary["format"] == 1 and summary["ok"] is True and summary["flashEqualsImage"] is True, summary
assert [p["pass"] for p in summary["passes"]] == [1, 2, 3], summary["passes"]
assert all(p["lostBits"] == 4 and p["mendedBits"] == 4 and p["worstKind"] == "sector" for p in summary["passes"][1:]), summary["passes"]
assert summary["passes"][0]["worstUnit"] is None
PY
grep -q '^vireon: state folder ' "$scratch/lines.txt" || fail "the run's lines are not on standard error"

"$vireon" chart "$scratch/health.csv" --svg "$scratch/chart.svg" >/dev/null || fail "chart ended with $?"
for svg in health.svg chart.svg; do
  xmllint --noout "$scratch/$svg" || { fail "$svg does not parse"; continue; }
  points=$(xmllint --xpath "count(//*[local-name()='circle'][@class='lost-point'])" "$scratch/$svg")
  [[ $points == 3 ]] || fail "$svg has $points points, not one per pass (3)"
  rsvg-convert -b white "$scratch/$svg" -o "$scratch/$svg.png" || { fail "rsvg-convert cannot render $svg"; continue; }
  # Not blank: the picture has pixels other than its white background.
  python3 - "$scratch/$svg.png" <<'PY' || fail "$svg renders blank"
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
at, idat, width = 8, b"", 0
while at < len(data):
    length, kind = struct.unpack(">I4s", data[at:at + 8])
    if kind == b"IHDR":
        width, height, depth, colour = struct.unpack(">IIBB", data[at + 8:at + 18])
        assert depth == 8 and colour in (2, 6), (depth, colour)
        channels = 3 if colour == 2 else 4
    if kind == b"IDAT":
        idat += data[at + 8:at + 8 + length]
    at += 12 + length
raw = zlib.decompress(idat)
stride = width * channels + 1
previous = bytearray(width * channels)
dark = 0
# Undo the PNG filters row by row and count pixels well away from white.
for row in range(len(raw) // stride):
    kind, line = raw[row * stride], bytearray(raw[row * stride + 1:(row + 1) * stride])
    for i in range(len(line)):
        left = line[i - channels] if i >= channels else 0
        up = previous[i]
        upleft = previous[i - channels] if i >= channels else 0
        if kind == 1: line[i] = (line[i] + left) & 255
        elif kind == 2: line[i] = (line[i] + up) & 255
        elif kind == 3: line[i] = (line[i] + (left + up) // 2) & 255
        elif kind == 4:
            p = left + up - upleft
            pa, pb, pc = abs(p - left), abs(p - up), abs(p - upleft)
            line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else upleft)) & 255
    dark += sum(1 for x in range(0, len(line), channels) if min(line[x:x + 3]) < 128)
    previous = line
assert dark > 500, dark
PY
done
((failures == 0)) && echo "health picture: every check passed"
exit $((failures != 0))
