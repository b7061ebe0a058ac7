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

# Seeds of the targets that take replies, frames, strings and words: one typical input each
# and a few of the other paths.
python3 - <<'PY'
import os
def put(target, name, data):
    path = os.path.join("fuzz/corpus", target)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(bytes(data))
def pkt(body, control=0):
    return [control, len(body)] + list(body)

put("uei_replies", "get32_value", [2, 5, 0, 0, 0] + pkt([0x12, 0x34, 0x56, 0x78]))
put("uei_replies", "get8_error_reply", [0, 5, 0, 0, 0x80] + pkt([9]))
put("uei_replies", "get_bytes_two_chunks",
    [6, 9, 10, 0, 0, 25] + list(b"abcdefghijklmnopqrstuvwx") + [0x80, 5] + list(b"wxyz") + [0x01])
put("uei_replies", "set_bytes_acknowledged", [8, 9, 2, 0, 0] + pkt([]))
put("uei_replies", "stream_sample_first", [2, 5, 0, 0x41, 0] + pkt([1, 2, 3, 4]) + pkt([5, 6, 7, 8]))

put("slot_factory_replies", "capacity", [0, 0x12, 0, 0] + pkt([0x01, 0x2C]))
put("slot_factory_replies", "unload", [3, 0x12, 10, 0] + pkt([0, 30]) + [0] + pkt([9]) +
    [0] + pkt(range(25)) + [0] + pkt(range(5)) + [0] + pkt([0]))
put("slot_factory_replies", "load_with_error", [2, 0x12, 4, 0] + pkt([9]) + [0x80] + pkt([7]))
put("slot_factory_replies", "get_factory", [4, 7, 20, 0] + pkt(range(10)) + [0] + pkt([]))
put("slot_factory_replies", "set_factory", [5, 7, 10, 0] + pkt([]) + [0] + pkt([]))

put("upgrade_replies", "init", [0, 0, 0, 0, 0] + pkt([0x20, 0, 0, 0]))
put("upgrade_replies", "prepare_and_write", [1, 1, 3, 0, 0x40, 0, 2, 0, 0x40, 0])
put("upgrade_replies", "transfer_verified", [0x80, 2 | (30 << 3), 0, 0, 0] + pkt([26]) +
    [0] + pkt([4]) + [0x40, 0, 0, 0, 0x0B, 0xB6])
put("upgrade_replies", "uei_path", [1, 5, 2, 0, 0] + pkt([1, 95, 10, 0, 0]))

chunk0 = [4, 28, 5, 0x89, 0x22] + list(range(24)) + [0x80]
chunk1 = [4, 8, 5, 0x89, 0x22, 1, 2, 3, 4, 0x01]
put("broker_pools", "one_set", [0, len(chunk0)] + chunk0 + [0, len(chunk1)] + chunk1)
put("broker_pools", "two_clients", [0, len(chunk0)] + chunk0 + [1, len(chunk0)] + chunk0 +
    [1, len(chunk1)] + chunk1 + [0, len(chunk1)] + chunk1)

put("server_client_frames", "batch_and_junk", [0, 5, 2, 3, 1, 2, 3, 0, 3, 0, 1, 9, 0, 0])
put("server_client_frames", "two_packets", [0, 7, 4, 1, 9, 6, 2, 1, 2])

def usb(kind, pid, serial):
    return [kind, pid >> 8, pid & 0xFF, len(serial)] + list(serial)
put("usb_serial_strings", "one_module", usb(1, 4, b"40F5849A"))
put("usb_serial_strings", "mixed_bus", usb(1, 4, b"40F5849A") + usb(1, 0x12, b"40f5849ab") +
    usb(13, 4, b"D272031D") + usb(0, 0x1234, b"") + usb(3, 4, b"2181F0EE"))

for name, words in [("update", ["-U", "-d", "40F5849A", "-f", "x.bird"]),
                    ("discover", ["-D", "-t", "TCPIP"]),
                    ("log_and_help", ["-X", "0x400", "-h"]),
                    ("json_prefix", ["--json", "-L", "-d=40F5849A"]),
                    ("override_get", ["-OVER", "-G", "-b", "99528558", "-u", "host:80"]),
                    ("refused", ["-Q", "-d", "0", "--foo"])]:
    put("command_line", name, b"\0".join(w.encode() for w in words))

report3 = [5, 3, 0x56, 0x78, 0x78, 0x56]
report4 = [65, 4] + [0x88] * 4 + list(range(60))
put("imx_hid_reads", "fingerprint", [1] + report3 + report4 + report3 + report4 + report3 + report4)
put("imx_hid_reads", "write_loader", [9] + report3 + report4 + report3 + report4)
put("imx_hid_reads", "failed_read", [2, 0xFF])

put("imx_serial_reads", "fingerprint", [1] + [0x56, 0x78, 0x78, 0x56] + [0x12, 0x34, 0x56, 0x78] * 2 +
    [0x56, 0x78, 0x78, 0x56] + [0x9A, 0xBC, 0xDE, 0xF0] * 2)
put("imx_serial_reads", "write_with_status", [0x80 | 15, 0x56, 0x78, 0x78, 0x56])
put("imx_serial_reads", "silent_jump", [2])
PY
