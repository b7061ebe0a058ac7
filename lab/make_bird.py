#!/usr/bin/env python3
"""Writes BIRD firmware files for tests, demos and the lab.

A BIRD file is the 4-byte signature "bird", a 2-byte big-endian format version and a zlib
stream holding the image. The image is a big-endian block count, the blocks back to back
(one header byte: type in the low five bits, flags in the top three; a big-endian 32-bit
data length; the data) and a trailing 32-bit checksum.

Blocks can be given on the command line, in the order they should appear:

  make_bird.py -o fw.bird --info build=12345,version=1.2.3,serial=40F5849A,model=KX-HUB \\
      --loader 0x20000000:count=512 --firmware 0x8000:file=app.bin

or in a JSON description (--json FILE), which may also hold a list of descriptions, each
with its own "output", to write many files in one run. Run with --help for every option
and the end of this text for the JSON keys.

Payload sources (SOURCE below):
  file=PATH          the bytes of a file
  hex=0A0B0C         hexadecimal bytes
  text=STRING        the UTF-8 bytes of a string
  fill=BYTE*COUNT    COUNT copies of BYTE (fill=0xFF*256)
  count=SIZE         the bytes 0, 1, 2, ... 255, 0, 1, ... (SIZE of them)
  random=SIZE[@SEED] pseudo-random bytes, reproducible for a given seed (default 1)
  marker=BUILD:VERSION[+SOURCE]
                     the virtual module's firmware marker (24 bytes: "VMFW", BUILD as a
                     big-endian 32-bit number, VERSION "MAJOR.MINOR.PATCH" padded with NUL
                     to 16 bytes), then the bytes of SOURCE if given; a module rebooted
                     with it at the start of its lowest flash segment reports that build
                     and version (--firmware 0x8000:marker=1234:2.16.0+count=1000)
  empty              no bytes

JSON description keys (all optional except "blocks" to have any content):
  output             file to write (required in a list of descriptions)
  signature          4 ASCII characters (default "bird")
  format_version     16-bit header version (default 0x0101)
  declared_blocks    block count written at the start of the image (default: the real one)
  checksum           trailing checksum value, or "crc32" (default), or "none" to leave it out
  level              zlib compression level 0..9 (default 9)
  image_only         true to write the bare image (no header, no compression)
  truncate_image     keep only this many image bytes
  append_image       SOURCE appended to the image after the checksum
  truncate_file      keep only this many bytes of the finished file
  generic            {"serial_address": A, "descriptor_address": D}: adds a serial-offsets
                     block (after the info block if any, else first)
  scramble           [w0, w1, w2, w3]: scramble every firmware payload for a chip with this
                     fingerprint (the loader's unscrambling gives the plain bytes back)
  blocks             list of blocks, each with:
     kind            loader | firmware | serial-offsets | info | loader-start | unknown
     type            block type number (kind unknown; also overrides any kind)
     flags           0..7
     address         load or flash address (loader, firmware), start address (loader-start)
     source          SOURCE of the payload (loader, firmware, unknown)
     serial_address, descriptor_address   (serial-offsets)
     build, version, serial, model        (info; serial is a number or hex text)
     info_text       64 characters used verbatim as the info block (info)
     length          length written in the header instead of the real one
     cut             keep only this many data bytes (after the address, if any)
     put             list of {"offset": N, "source": SOURCE}: bytes written into the payload
                     at payload offset N (firmware and loader)

Numbers in JSON may be integers or strings ("0x8000", "12345").
"""

import argparse
import json
import random
import struct
import sys
import zlib

SIGNATURE = b"bird"
FORMAT_VERSION = 0x0101

TYPE_LOADER = 0
TYPE_FIRMWARE = 1
TYPE_SERIAL_OFFSETS = 2
TYPE_INFO = 4
TYPE_LOADER_START = 5

KIND_TYPES = {
    "loader": TYPE_LOADER,
    "firmware": TYPE_FIRMWARE,
    "serial-offsets": TYPE_SERIAL_OFFSETS,
    "info": TYPE_INFO,
    "loader-start": TYPE_LOADER_START,
    "unknown": 3,
}

INFO_FIELD = 16
MARKER_TAG = b"VMFW"
MARKER_VERSION = 16
TYPE_MASK = 0x1F
FLAG_SHIFT = 5


class DescriptionError(Exception):
    pass


def number(value, what):
    if isinstance(value, bool):
        raise DescriptionError("%s: expected a number" % what)
    if isinstance(value, int):
        return value
    if isinstance(value, str):
        try:
            return int(value, 0)
        except ValueError:
            pass
    raise DescriptionError("%s: not a number: %r" % (what, value))


def payload(source):
    """Bytes of a SOURCE text."""
    if source is None or source == "empty":
        return b""
    if not isinstance(source, str):
        raise DescriptionError("payload source must be text: %r" % (source,))
    kind, _, arg = source.partition("=")
    if kind == "file":
        with open(arg, "rb") as f:
            return f.read()
    if kind == "hex":
        return bytes.fromhex(arg)
    if kind == "text":
        return arg.encode("utf-8")
    if kind == "fill":
        byte, _, count = arg.partition("*")
        return bytes([number(byte, "fill byte") & 0xFF]) * number(count, "fill count")
    if kind == "count":
        return bytes(i & 0xFF for i in range(number(arg, "count size")))
    if kind == "marker":
        return marker(arg)
    if kind == "random":
        size, _, seed = arg.partition("@")
        rng = random.Random(number(seed, "seed") if seed else 1)
        return rng.randbytes(number(size, "random size"))
    raise DescriptionError("unknown payload source %r" % source)


def marker(arg):
    """The firmware marker of marker=BUILD:VERSION[+SOURCE], then SOURCE's bytes."""
    head, plus, rest = arg.partition("+")
    build, colon, version = head.partition(":")
    if not colon or not version:
        raise DescriptionError("marker needs BUILD:VERSION, not %r" % arg)
    text = version.encode("ascii")
    if len(text) > MARKER_VERSION:
        raise DescriptionError("marker version longer than 16 characters: %r" % version)
    out = MARKER_TAG + struct.pack(">I", number(build, "marker build") & 0xFFFFFFFF)
    out += text.ljust(MARKER_VERSION, b"\0")
    return out + (payload(rest) if plus else b"")


def info_text(block):
    if "info_text" in block:
        text = block["info_text"].encode("latin-1")
        return text
    fields = []
    build = block.get("build", "")
    fields.append(str(build))
    fields.append(str(block.get("version", "")))
    serial = block.get("serial", "")
    if isinstance(serial, int):
        serial = "%08X" % serial
    fields.append(str(serial))
    fields.append(str(block.get("model", "")))
    out = b""
    for field in fields:
        raw = field.encode("latin-1")
        if len(raw) > INFO_FIELD:
            raise DescriptionError("info field longer than 16 characters: %r" % field)
        out += raw.ljust(INFO_FIELD, b" ")
    return out


def scramble(data, key_words):
    """Inverse of the loader's unscrambling: each stored byte is the plain byte XOR the
    key stream byte XOR the plain byte before it."""
    key = b"".join(struct.pack(">I", w & 0xFFFFFFFF) for w in key_words)
    out = bytearray(len(data))
    prev = 0
    for j, plain in enumerate(data):
        out[j] = plain ^ key[j % 16] ^ prev
        prev = plain
    return bytes(out)


def block_bytes(block, key_words):
    kind = block.get("kind", "unknown")
    if kind not in KIND_TYPES:
        raise DescriptionError("unknown block kind %r" % kind)
    btype = number(block["type"], "type") if "type" in block else KIND_TYPES[kind]
    if not 0 <= btype <= TYPE_MASK:
        raise DescriptionError("block type out of range: %d" % btype)
    flags = number(block.get("flags", 0), "flags")
    if not 0 <= flags <= 7:
        raise DescriptionError("flags out of range: %d" % flags)

    prefix = b""
    if kind in ("loader", "firmware"):
        prefix = struct.pack(">I", number(block.get("address", 0), "address") & 0xFFFFFFFF)
        data = bytearray(payload(block.get("source")))
        for put in block.get("put", []):
            at = number(put["offset"], "put offset")
            piece = payload(put["source"])
            if at + len(piece) > len(data):
                data.extend(b"\0" * (at + len(piece) - len(data)))
            data[at:at + len(piece)] = piece
        data = bytes(data)
        if kind == "firmware" and key_words is not None:
            data = scramble(data, key_words)
    elif kind == "serial-offsets":
        data = struct.pack(">II",
                           number(block.get("serial_address", 0), "serial_address") & 0xFFFFFFFF,
                           number(block.get("descriptor_address", 0), "descriptor_address") & 0xFFFFFFFF)
    elif kind == "info":
        data = info_text(block)
    elif kind == "loader-start":
        data = struct.pack(">I", number(block.get("address", 0), "address") & 0xFFFFFFFF)
    else:
        data = payload(block.get("source"))

    body = prefix + data
    if "cut" in block:
        body = body[:len(prefix) + number(block["cut"], "cut")] if prefix else body[:number(block["cut"], "cut")]
    length = number(block["length"], "length") if "length" in block else len(body)
    header = bytes([(btype & TYPE_MASK) | (flags << FLAG_SHIFT)]) + struct.pack(">I", length & 0xFFFFFFFF)
    return header + body


def build_image(desc):
    blocks = list(desc.get("blocks", []))
    generic = desc.get("generic")
    if generic:
        offsets = {"kind": "serial-offsets",
                   "serial_address": generic.get("serial_address", 0),
                   "descriptor_address": generic.get("descriptor_address", 0)}
        at = next((i + 1 for i, b in enumerate(blocks) if b.get("kind") == "info"), 0)
        blocks.insert(at, offsets)
    key_words = desc.get("scramble")
    if key_words is not None:
        if len(key_words) != 4:
            raise DescriptionError("scramble needs four key words")
        key_words = [number(w, "key word") for w in key_words]

    body = b"".join(block_bytes(b, key_words) for b in blocks)
    declared = number(desc["declared_blocks"], "declared_blocks") if "declared_blocks" in desc else len(blocks)
    image = struct.pack(">I", declared & 0xFFFFFFFF) + body
    checksum = desc.get("checksum", "crc32")
    if checksum == "crc32":
        image += struct.pack(">I", zlib.crc32(image) & 0xFFFFFFFF)
    elif checksum != "none":
        image += struct.pack(">I", number(checksum, "checksum") & 0xFFFFFFFF)
    if "append_image" in desc:
        image += payload(desc["append_image"])
    if "truncate_image" in desc:
        image = image[:number(desc["truncate_image"], "truncate_image")]
    return image


def build_file(desc):
    image = build_image(desc)
    if desc.get("image_only"):
        out = image
    else:
        signature = desc.get("signature", "bird").encode("latin-1")
        if len(signature) != 4:
            raise DescriptionError("signature must be 4 characters")
        version = number(desc.get("format_version", FORMAT_VERSION), "format_version")
        level = number(desc.get("level", 9), "level")
        out = signature + struct.pack(">H", version & 0xFFFF) + zlib.compress(image, level)
    if "truncate_file" in desc:
        out = out[:number(desc["truncate_file"], "truncate_file")]
    return out


def write_description(desc, output=None):
    path = output or desc.get("output")
    if not path:
        raise DescriptionError("no output file given")
    data = build_file(desc)
    with open(path, "wb") as f:
        f.write(data)
    return path, len(data)


# Command line ---------------------------------------------------------------------------

class BlockAction(argparse.Action):
    """Appends blocks to one shared list so that their order on the command line is kept."""

    def __call__(self, parser, namespace, value, option_string=None):
        blocks = getattr(namespace, "blocks", None) or []
        blocks.append(self.parse(option_string, value))
        namespace.blocks = blocks

    @staticmethod
    def parse(option, value):
        kind = option.lstrip("-")
        if kind in ("loader", "firmware"):
            address, _, source = value.partition(":")
            return {"kind": kind, "address": address, "source": source or "empty"}
        if kind == "serial-offsets":
            serial, _, descriptor = value.partition(":")
            return {"kind": kind, "serial_address": serial, "descriptor_address": descriptor or 0}
        if kind == "loader-start":
            return {"kind": kind, "address": value}
        if kind == "unknown":
            btype, _, source = value.partition(":")
            return {"kind": kind, "type": btype, "source": source or "empty"}
        if kind == "info":
            block = {"kind": "info"}
            for item in value.split(","):
                if not item:
                    continue
                key, _, val = item.partition("=")
                if key not in ("build", "version", "serial", "model"):
                    raise DescriptionError("unknown info field %r" % key)
                block[key] = val
            return block
        raise DescriptionError("unknown block option %s" % option)


def parse_args(argv):
    p = argparse.ArgumentParser(
        description="Write BIRD firmware files from a JSON description or from options.",
        epilog=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("-o", "--output", help="file to write")
    p.add_argument("--json", metavar="FILE",
                   help="description file (an object, or a list of objects with 'output')")
    p.add_argument("--loader", action=BlockAction, metavar="ADDR:SOURCE", help="loader block")
    p.add_argument("--firmware", action=BlockAction, metavar="ADDR:SOURCE", help="firmware block")
    p.add_argument("--serial-offsets", action=BlockAction, metavar="SERIAL:DESCRIPTOR",
                   help="serial-number and descriptor addresses block")
    p.add_argument("--info", action=BlockAction, metavar="build=N,version=V,serial=HEX,model=M",
                   help="info block")
    p.add_argument("--loader-start", action=BlockAction, metavar="ADDR", help="loader start block")
    p.add_argument("--unknown", action=BlockAction, metavar="TYPE:SOURCE",
                   help="block of any type number with raw data")
    p.add_argument("--generic", metavar="SERIAL:DESCRIPTOR",
                   help="make a generic image: add a serial-offsets block with these addresses")
    p.add_argument("--scramble", metavar="W0,W1,W2,W3",
                   help="scramble firmware payloads for the chip with this fingerprint")
    p.add_argument("--signature", help="4-character signature instead of 'bird'")
    p.add_argument("--format-version", help="header version instead of 0x0101")
    p.add_argument("--declared-blocks", help="block count to declare instead of the real one")
    p.add_argument("--checksum", help="trailing checksum: a number, 'crc32' (default) or 'none'")
    p.add_argument("--level", help="zlib compression level (default 9)")
    p.add_argument("--image-only", action="store_true", help="write the bare image")
    p.add_argument("--truncate-image", help="keep only this many image bytes")
    p.add_argument("--truncate-file", help="keep only this many bytes of the file")
    p.set_defaults(blocks=None)
    return p, p.parse_args(argv)


def description_from_args(args):
    desc = {}
    if args.blocks:
        desc["blocks"] = args.blocks
    if args.generic:
        serial, _, descriptor = args.generic.partition(":")
        desc["generic"] = {"serial_address": serial, "descriptor_address": descriptor or 0}
    if args.scramble:
        desc["scramble"] = args.scramble.split(",")
    for key in ("signature", "format_version", "declared_blocks", "checksum", "level",
                "truncate_image", "truncate_file"):
        value = getattr(args, key)
        if value is not None:
            desc[key] = value
    if args.image_only:
        desc["image_only"] = True
    return desc


def main(argv):
    parser, args = parse_args(argv)
    try:
        if args.json:
            with open(args.json) as f:
                loaded = json.load(f)
            descriptions = loaded if isinstance(loaded, list) else [loaded]
            if len(descriptions) > 1 and args.output:
                raise DescriptionError("-o cannot name the output of several descriptions")
            for desc in descriptions:
                extra = description_from_args(args)
                desc.update(extra)
                write_description(desc, args.output)
        else:
            if not args.output:
                parser.error("give -o FILE (or --json FILE)")
            write_description(description_from_args(args), args.output)
    except (DescriptionError, OSError, ValueError, KeyError) as e:
        print("make_bird: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
