#!/usr/bin/env bash
# The profile's picture as a person sees it: the program of known behaviour writes its profile,
# a headless browser renders FILE.svg to a PNG at the size the picture states, and the PNG must
# have that size and not be blank (many colours, no single one covering nearly all of it).
# Usage: profile_render.sh PROGRAM. Exit status 77 (skipped) where no browser can run.
set -euo pipefail
# Each run below sets the QV_* settings it needs; none come from whoever runs the test.
while IFS= read -r name; do unset "$name"; done < <(compgen -e -X '!QV_*')
program=$1
browser=
for candidate in chromium chromium-browser; do
  if command -v "$candidate" >/dev/null 2>&1; then
    browser=$candidate
    break
  fi
done
if [ -z "$browser" ]; then
  echo "skipped: no headless browser (Debian's chromium: apt-get install chromium)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

env -u LD_PRELOAD QV_PROFILE="$work/profile" QV_STACKS=16 timeout 60 "$program" 2>"$work/run.err"
svg=$work/profile.svg
[ -s "$svg" ] || { echo "FAIL: no picture written"; cat "$work/run.err"; exit 1; }
size=$(sed -n 's/.*<svg [^>]*width="\([0-9]*\)" height="\([0-9]*\)".*/\1 \2/p' "$svg" | head -1)
read -r width height <<<"$size"
[ -n "${width:-}" ] && [ -n "${height:-}" ] || { echo "FAIL: the picture states no size"; exit 1; }

# The browser wants a home of its own and no sandbox as root in a container.
HOME=$work timeout 90 "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars \
  --force-device-scale-factor=1 --window-size="$width,$height" \
  --screenshot="$work/profile.png" "file://$svg" >"$work/browser.log" 2>&1 || {
  echo "FAIL: $browser could not render the picture"
  tail -20 "$work/browser.log"
  exit 1
}

python3 - "$work/profile.png" "$width" "$height" <<'PY'
import struct, sys, zlib

path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = open(path, "rb").read()
if data[:8] != b"\x89PNG\r\n\x1a\n":
    sys.exit("FAIL: not a PNG")
chunks, at = {}, 8
idat = b""
while at < len(data):
    length, kind = struct.unpack(">I4s", data[at:at + 8])
    body = data[at + 8:at + 8 + length]
    if kind == b"IHDR":
        chunks["IHDR"] = body
    elif kind == b"IDAT":
        idat += body
    at += 12 + length
w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks["IHDR"])
if (w, h) != (width, height):
    sys.exit(f"FAIL: rendered {w}x{h}, the picture states {width}x{height}")
if depth != 8 or colour not in (2, 6) or interlace != 0:
    sys.exit(f"FAIL: unexpected PNG format depth={depth} colour={colour}")
channels = 3 if colour == 2 else 4
stride = w * channels
raw = zlib.decompress(idat)
rows, previous, at = [], bytearray(stride), 0
for _ in range(h):
    kind = raw[at]
    line = bytearray(raw[at + 1:at + 1 + stride])
    at += 1 + stride
    for i in range(stride):
        left = line[i - channels] if i >= channels else 0
        up = previous[i]
        corner = previous[i - channels] if i >= channels else 0
        if kind == 1:
            line[i] = (line[i] + left) & 255
        elif kind == 2:
            line[i] = (line[i] + up) & 255
        elif kind == 3:
            line[i] = (line[i] + (left + up) // 2) & 255
        elif kind == 4:
            p = left + up - corner
            pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
            line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
    rows.append(bytes(line))
    previous = line
counts = {}
for line in rows:
    for x in range(0, stride, channels * 4):
        pixel = line[x:x + 3]
        counts[pixel] = counts.get(pixel, 0) + 1
total = sum(counts.values())
most = max(counts.values())
if len(counts) < 8 or most > 0.97 * total:
    sys.exit(f"FAIL: the picture looks blank: {len(counts)} colours, the commonest on {most}/{total}")
print(f"rendered {w}x{h}: {len(counts)} colours, the commonest on {100 * most / total:.0f} %")
PY

# Explored as a person would, through the picture's own script, driven by the address's hash: a
# search shows the share of the frames it matched, a zoom makes its frame fill the width and
# hides the frames beside it. The page is read back after its script ran.
explore() {
  HOME=$work timeout 90 "$browser" --headless --no-sandbox --disable-gpu --dump-dom \
    "file://$svg#$1" 2>>"$work/browser.log"
}
explore "search=keep_ten_mib" >"$work/searched.svg"
grep -q 'id="matched"[^>]*>Matched: 99\.[0-9]* % (10485760 bytes)<' "$work/searched.svg" || {
  echo "FAIL: a search does not show its share"
  grep -o 'id="matched"[^<]*<' "$work/searched.svg"
  exit 1
}
grep -q 'fill="rgb(230,0,230)"[^>]*data-n="keep_ten_mib\|data-n="keep_ten_mib[^>]*fill="rgb(230,0,230)"' \
  "$work/searched.svg" || { echo "FAIL: a search does not colour what it matched"; exit 1; }
explore "zoom=keep_ten_mib" >"$work/zoomed.svg"
python3 - "$work/zoomed.svg" <<'PY'
import re, sys
page = open(sys.argv[1]).read()
groups = re.findall(r'<g(?: style="([^"]*)")?><title>[^<]*</title><rect class="frame"([^>]*)>', page)
zoomed = [attributes for style, attributes in groups if 'data-n="keep_ten_mib' in attributes]
if not zoomed or 'width="1180"' not in zoomed[0]:
    sys.exit("FAIL: the zoomed frame does not fill the width")
hidden = sum(1 for style, _ in groups if "display: none" in style)
if hidden == 0:
    sys.exit("FAIL: a zoom hides no frame beside its own")
print(f"explored: a search shows its share, a zoom fills the width and hides {hidden} frames")
PY

# The live graph below it splits what is left at exit into lost and still reachable bytes: a
# search shows its share of them too (all 3000 live bytes are leak_three's: 2000 lost, 1000 still
# reachable), and a zoom into the lost root fills that graph's width and hides the still reachable
# frames, leaving the peak's graph as it was.
explore "search=leak_three" >"$work/searched_live.svg"
grep -q 'id="matched-live"[^>]*>Matched: 100\.00 % (3000 bytes)<' "$work/searched_live.svg" || {
  echo "FAIL: a search does not show its share of the live bytes"
  grep -o 'id="matched[^<]*<' "$work/searched_live.svg"
  exit 1
}
explore "zoom=[lost]" >"$work/zoomed_lost.svg"
python3 - "$work/zoomed_lost.svg" <<'PY'
import re, sys
page = open(sys.argv[1]).read()
groups = re.findall(r'<g(?: style="([^"]*)")?><title>[^<]*</title><rect class="frame"([^>]*)>', page)
def named(prefix):
    return [(style or "", attributes) for style, attributes in groups
            if 'data-n="' + prefix in attributes]
lost = named("[lost]")
if len(lost) != 1 or 'width="1180"' not in lost[0][1]:
    sys.exit("FAIL: the zoomed lost root does not fill the width")
if not named("[still reachable]") or any("display: none" not in style
                                         for style, _ in named("[still reachable]")):
    sys.exit("FAIL: a zoom into the lost bytes leaves the still reachable ones shown")
if any("display: none" in style for style, _ in named("keep_ten_mib")):
    sys.exit("FAIL: a zoom in the live graph hides frames of the peak's")
print("explored the live graph: a search shows its share, a zoom into the lost bytes hides the rest")
PY
