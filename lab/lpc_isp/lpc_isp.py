#!/usr/bin/env python3
"""lpc_isp: an LPC17xx boot loader speaking serial In-System Programming on a pseudo-terminal.

Written from the chip maker's published ISP protocol, for the lab: the updater's LPC
client and independent clients (lpc21isp) program it as they would a chip held in its
boot loader.

Usage: lpc_isp.py [options]

It prints "pty: PATH" once the port is ready; a client opens PATH like a serial port.
Later lines on standard output:
  synchronized at RATE baud     a client completed the auto-baud synchronisation
  rate: RATE baud               a "B" command moved the chip to RATE (after its answer)
  go: 0xADDRESS T               a Go command; the chip then "resets" into the boot loader
  wire: rx=N tx=N echo=N        bytes received and sent so far (echo: sent as echo), after a Go
  fault: ...                    an injected fault took effect

The protocol: "?" is answered "Synchronized"; the client sends "Synchronized" and then the
crystal frequency in kHz, each answered "OK" (after its echo). Commands are answered with
their return code: U (unlock, code 23130), B, A (echo), W (write RAM: uuencoded lines of
up to 45 bytes, a checksum after every 20 lines and at the end, answered OK or RESEND), R,
P, C, G, E, I, J (part id), K (boot code version), M, N (serial number).

The line rate: the chip keeps the rate the client's "?" arrived at (the rate the client set
on the pseudo-terminal) until a Go; "B RATE STOP" answers at the old rate, then the chip
runs at RATE. While the client's port rate differs from the chip's, what the chip receives
is garbage: every byte is dropped and comes back garbled (top bit set, never a line end),
so no command is understood and no answer can be read; it prints
"fault: rate mismatch: chip R, port P" once. A client that reopens at another rate must
therefore send "B" first.

Options:
  --part-id N          part identification answered to J (default 0x26013F37, an LPC1768)
  --serial W0,W1,W2,W3 the device serial number answered to N, four 32-bit words
                       (default 0x0A0B0C0D,0x11121314,0x21222324,0x31323334)
  --boot-version M.N   boot code version answered to K (default 4.1)
  --crystal-khz N      the crystal frequency a client must name (default 14746; 0: any)
  --flash-kib N        flash size: 32, 64, 128, 256 or 512 (default 512; 4 KiB sectors
                       up to 64 KiB, then 32 KiB sectors)
  --ram-kib N          local SRAM at 0x10000000 (default 32)
  --no-echo            echo is off after reset (the published chips echo)
  --old-firmware       flash starts full of old code instead of erased
  --flash-file PATH    keep the flash image in PATH (written after every change, before
                       the command's answer)
  --pace               bytes take the time of the line rate the client set
  --erase-ms N         an erase takes N ms per sector (default 0)
  --fault SPEC         inject a fault; repeatable:
      silent             never answers
      noise              never answers, and sends noise (line ends, NULs, text) forever
      hang:X             stops answering at command letter X (no echo, no code)
      code:X=N           answers command X with return code N instead of doing it
      garble:X           the number lines of X (J, K or N) come back garbled
      resend:N           the next N data checksums are answered RESEND
      locked             refuses every unlock code (INVALID_CODE)
      sync-no-ok         leaves out the OK after the synchronisation word
  --help               this text
"""

import argparse
import os
import random
import signal
import sys

import chip as isp
from part import Part
from port import Port

NOISE_CHUNK = 64
NOISE_INTERVAL_S = 0.005
IDLE_WAIT_S = 0.2


def _int(text):
    return int(text, 0)


def _fault(text, faults):
    kind, _, arg = text.partition(":")
    if kind in ("silent", "noise", "locked", "sync-no-ok") and not arg:
        setattr(faults, kind.replace("-", "_"), True)
    elif kind == "hang" and len(arg) == 1:
        faults.hang.add(arg)
    elif kind == "garble" and arg in ("J", "K", "N"):
        faults.garble.add(arg)
    elif kind == "code" and len(arg) > 2 and arg[1] == "=":
        faults.codes[arg[0]] = int(arg[2:], 0)
    elif kind == "resend" and arg.isdigit():
        faults.resend = int(arg)
    else:
        raise ValueError("unknown fault %r" % text)


def _options(argv):
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--help", action="store_true")
    p.add_argument("--part-id", type=_int, default=0x26013F37)
    p.add_argument("--serial", default="0x0A0B0C0D,0x11121314,0x21222324,0x31323334")
    p.add_argument("--boot-version", default="4.1")
    p.add_argument("--crystal-khz", type=int, default=14746)
    p.add_argument("--flash-kib", type=int, default=512)
    p.add_argument("--ram-kib", type=int, default=32)
    p.add_argument("--no-echo", action="store_true")
    p.add_argument("--old-firmware", action="store_true")
    p.add_argument("--flash-file")
    p.add_argument("--pace", action="store_true")
    p.add_argument("--erase-ms", type=int, default=0)
    p.add_argument("--fault", action="append", default=[])
    return p.parse_args(argv)


def _noise(rng):
    pieces = (b"\r\n", b"\n", b"\0", b"\r", b"OK", b"?", b"0", b"Synchro", b"#`!", b"1234")
    out = bytearray()
    while len(out) < NOISE_CHUNK:
        out += rng.choice(pieces)
    return bytes(out)


def _saver(path, flash):
    def save():
        if path:
            with open(path + ".tmp", "wb") as f:
                f.write(flash)
            os.replace(path + ".tmp", path)
    return save


def main(argv):
    try:
        o = _options(argv)
    except SystemExit:
        return 2
    if o.help:
        sys.stdout.write(__doc__)
        return 0
    try:
        faults = isp.Faults()
        for spec in o.fault:
            _fault(spec, faults)
        serial = [_int(w) & 0xFFFFFFFF for w in o.serial.split(",")]
        major, _, minor = o.boot_version.partition(".")
        if len(serial) != 4:
            raise ValueError("--serial takes four words")
        part = Part(o.part_id, o.flash_kib, o.ram_kib, serial, (int(major), int(minor or 0)))
    except ValueError as e:
        sys.stderr.write("lpc_isp: %s\n" % e)
        return 2

    flash = bytearray(b"\xff" * part.flash_size)
    if o.old_firmware:
        flash[:] = random.Random(0x01D).randbytes(part.flash_size)
    save = _saver(o.flash_file, flash)
    save()

    port = Port(o.pace)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))

    def event(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    device = isp.Chip(part, port, faults, o.crystal_khz, not o.no_echo, flash, save,
                      o.erase_ms, event)
    event("pty: %s" % port.path)
    rng = random.Random(7)
    try:
        while not stopping:
            wait = NOISE_INTERVAL_S if faults.noise else IDLE_WAIT_S
            try:
                if port.wait_readable(wait):
                    device.feed(port.receive())
            except InterruptedError:
                continue
            if faults.noise:
                port.send(_noise(rng))
    finally:
        port.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
