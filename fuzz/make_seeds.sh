#!/usr/bin/env bash
# Rebuilds the seed corpora of the BIRD and settings fuzz targets. The BIRD seeds are made
# with lab/make_bird.py; the first byte of each picks the target's input mode (0: zlib
# stream, 1: bare image, 2: whole file).
set -euo pipefail
cd "$(dirname "$0")/.."
maker="python3 lab/make_bird.py"
out=fuzz/corpus/birdfile_load
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

info="build=12345,version=1.2.3,serial=40F5849A,model=KX-HUB4"
$maker -o "$tmp/full" --info "$info" --loader 0x20000000:count=24 --firmware 0x8000:fill=0xFF*64 \
  --loader-start 0x20000400 --unknown 3:hex=AABB --generic 0x8010:0x8020
$maker -o "$tmp/scrambled" --info "$info" --firmware 0x8000:count=40 --scramble 1,2,3,4
$maker -o "$tmp/short" --json /dev/stdin <<'JSON'
{"checksum": "none", "blocks": [{"kind": "firmware", "address": "0x8000", "source": "count=20"},
 {"kind": "serial-offsets", "serial_address": "0x8004", "cut": 4},
 {"kind": "info", "build": 1, "version": "2.0", "cut": 20}]}
JSON

for name in full scrambled short; do
  printf '\002' | cat - "$tmp/$name" > "$out/file_$name"
  printf '\000' | cat - <(tail -c +7 "$tmp/$name") > "$out/stream_$name"
done
$maker -o "$tmp/full.img" --image-only --info "$info" --firmware 0x8000:fill=0xFF*64 --generic 0x8010:0x8020
$maker -o "$tmp/overrun.img" --image-only --info "$info" --declared-blocks 5 --checksum none \
  --unknown 1:hex=01
printf '\001' | cat - "$tmp/full.img" > "$out/image_full"
printf '\001' | cat - "$tmp/overrun.img" > "$out/image_overrun"

s=fuzz/corpus/settings_load
printf 'CREATED_TIME=Tue Dec 15 04:45:44 2026\nLATEST_DOWNLOAD=12345.bird\nLATEST_TRANSFER=12345.bird\n' > "$s/typical"
printf '  VERSION = 2.1.0   \nA=B=C\n#comment\nx\nk=\nHEX=0x00000ABC\nD=1.5\r\n' > "$s/odd_lines"
