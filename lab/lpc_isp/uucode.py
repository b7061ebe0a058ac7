"""The uuencoding of the ISP data lines.

A line starts with the character of its byte count; every 3 bytes (the last group padded
with zero bytes) become 4 characters, each a 6-bit value plus 32, with 0 written as the
backquote. Decoding also takes a space for 0, as classic uudecoders do.
"""

MAX_LINE_BYTES = 45


def _char(value):
    return 0x60 if value == 0 else value + 0x20


def _value(char):
    if char < 0x20 or char > 0x60:
        raise ValueError("not a uuencoding character: 0x%02X" % char)
    return (char - 0x20) & 0x3F


def encode_line(data):
    """One line (without its line end) for at most 45 bytes."""
    if len(data) > MAX_LINE_BYTES:
        raise ValueError("a line holds at most %d bytes" % MAX_LINE_BYTES)
    out = bytearray([_char(len(data))])
    padded = bytes(data) + b"\0" * (-len(data) % 3)
    for i in range(0, len(padded), 3):
        a, b, c = padded[i], padded[i + 1], padded[i + 2]
        out += bytes((_char(a >> 2), _char(((a & 0x03) << 4) | (b >> 4)),
                      _char(((b & 0x0F) << 2) | (c >> 6)), _char(c & 0x3F)))
    return bytes(out)


def decode_line(line):
    """The bytes of one line (without its line end); ValueError when it is malformed.

    The line must have exactly the characters its count needs: a client that sends more or
    fewer has misread the format, and the simulator is here to show that.
    """
    if not line:
        raise ValueError("empty data line")
    count = _value(line[0])
    if count > MAX_LINE_BYTES:
        raise ValueError("line count %d above %d" % (count, MAX_LINE_BYTES))
    groups = (count + 2) // 3
    if len(line) != 1 + 4 * groups:
        raise ValueError("line of %d characters for %d bytes" % (len(line), count))
    out = bytearray()
    for g in range(groups):
        v = [_value(c) for c in line[1 + 4 * g:5 + 4 * g]]
        out += bytes(((v[0] << 2) | (v[1] >> 4), ((v[1] & 0x0F) << 4) | (v[2] >> 2),
                      ((v[2] & 0x03) << 6) | v[3]))
    return bytes(out[:count])
