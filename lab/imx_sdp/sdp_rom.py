"""The boot ROM's serial download protocol, independent of the line it arrives on.

A link (serial_link on a pseudo-terminal, hid_link on the USB bench) cuts what the host sends
into 16-byte commands and data bytes and hands them over; the ROM answers through `answer`
with parts, each ("security", 4 bytes) or ("data", bytes), which the link puts on its wire
(a serial line: the bytes in a row; HID: report 3, then report 4s of 64 bytes), or
("loader", text), what a started loader prints on a serial line (HID drops it).

Commands (16 bytes, big-endian fields): type (2 bytes, the code twice), address (4), format
(1), data count (4), data (4), reserved (1).
"""

import struct

import sdp_memory

READ_REGISTER = 0x0101
WRITE_REGISTER = 0x0202
WRITE_FILE = 0x0404
ERROR_STATUS = 0x0505
WRITE_DCD = 0x0A0A
JUMP_ADDRESS = 0x0B0B
SKIP_DCD_HEADER = 0x0C0C

COMMAND_BYTES = 16
READ_CEILING = 1 << 20           # most bytes one read register answers with
COMPLETE = 0x88888888            # a file written completely
WRITE_REGISTER_DONE = 0x128A8A12  # a register or a DCD written
SKIP_DCD_DONE = 0x900DD009
# The simulator's own answer to what it refuses (a file outside RAM, a jump to no image
# vector table, a file it gives up early).
REFUSED = 0x33333333

# What the started loader says on the serial line with after-jump banner.
LOADER_BANNER = b"loader running from 0x%08x\r\n"

IVT_TAG = 0xD1
IVT_BYTES = 32

# Where the ROM is; changed only through _set_state, which traces each change.
COMMAND, DATA, JUMPED = "command", "data", "jumped"


def word(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


class BootRom:
    def __init__(self, config, answer, event, trace=None):
        self.config = config
        self.memory = sdp_memory.Memory(config.regions, config.cfg0, config.cfg1)
        self._answer = answer      # answer(parts)
        self._event = event        # event(text): something a test or a person may look for
        self._trace = trace or (lambda text: None)
        self.state = COMMAND
        self.commands = 0          # commands taken so far (chatter starts after the first)
        self._pending = None       # the command whose data is being taken
        self._expected = 0
        self._data = bytearray()
        self._given_up = False
        self._storing = False
        self._taken = 0
        self.events = []

    # ---- what the links call -----------------------------------------------------------

    def expecting(self):
        """Data bytes still to come for the command in progress (0: a command is next)."""
        return self._expected if self.state == DATA else 0

    def listening(self):
        """False once a loader runs in its place."""
        return self.state != JUMPED

    def command(self, raw):
        if len(raw) != COMMAND_BYTES or self.state != COMMAND:
            return
        ctype, address, fmt, count, data = struct.unpack(">HIBII", raw[:15])
        self.commands += 1
        handler = {
            READ_REGISTER: self._read_register,
            WRITE_REGISTER: self._write_register,
            WRITE_FILE: self._write_file,
            ERROR_STATUS: self._error_status,
            WRITE_DCD: self._write_dcd,
            JUMP_ADDRESS: self._jump,
            SKIP_DCD_HEADER: self._skip_dcd_header,
        }.get(ctype)
        if handler is None:
            self._note("unknown:0x%04x" % ctype)
            return
        handler(address, fmt, count, data)

    def data(self, chunk):
        if self.state != DATA or not chunk:
            return
        take = bytes(chunk[:self._expected])
        self._expected -= len(take)
        if not self._given_up and self.config.fault == "early-answer":
            room = max(0, self.config.fault_arg - self._taken)
            if room <= len(take):
                # The answer goes out right after the byte it follows, wherever a chunk ends.
                self._keep(take[:room])
                self._given_up = True
                self._note("write-refused:0x%08x:%d" % (self._pending[1], self._taken))
                self._reply(("security", word(self.config.security)), ("data", word(REFUSED)))
                take = b""
        if not self._given_up:
            self._keep(take)
        if self._expected == 0:
            self._finish_data()

    def _keep(self, data):
        self._taken += len(data)
        if self._storing:
            self._data += data

    # ---- the commands --------------------------------------------------------------------

    def _read_register(self, address, _fmt, count, _data):
        self._note("read:0x%08x:%d" % (address, count))
        if self.config.fault == "short-read":
            self._reply(("security", word(self.config.security)))
            return
        length = max(4, (min(count, READ_CEILING) + 3) // 4 * 4)
        self._reply(("security", word(self.config.security)),
                    ("data", self.memory.read(address, length)))

    def _write_register(self, address, _fmt, _count, data):
        written = self.memory.write(address, word(data))
        self._note("write-register:0x%08x:0x%08x" % (address, data))
        self._reply(("security", word(self.config.security)),
                    ("data", word(WRITE_REGISTER_DONE if written else REFUSED)))

    def _write_file(self, address, _fmt, count, _data):
        self._begin_data((WRITE_FILE, address), count)

    def _write_dcd(self, address, _fmt, count, _data):
        self._begin_data((WRITE_DCD, address), count)

    def _error_status(self, _address, _fmt, _count, _data):
        self._note("error-status")
        self._reply(("security", word(self.config.security)),
                    ("data", word(self.config.error_status)))

    def _skip_dcd_header(self, _address, _fmt, _count, _data):
        self._note("skip-dcd-header")
        self._reply(("security", word(self.config.security)), ("data", word(SKIP_DCD_DONE)))

    def _jump(self, address, _fmt, _count, _data):
        ivt = self.memory.read(address, IVT_BYTES)
        length = struct.unpack(">H", ivt[1:3])[0]
        if ivt[0] != IVT_TAG or length < IVT_BYTES or ivt[3] & 0xF0 != 0x40:
            self._note("jump-refused:0x%08x" % address)
            self._reply(("security", word(self.config.security)), ("data", word(REFUSED)))
            return
        entry = struct.unpack("<I", ivt[4:8])[0]
        self._note("jump:0x%08x:0x%08x" % (address, entry))
        self._reply(("security", word(self.config.security)))
        if self.config.after_jump == "banner":
            self._reply(("loader", LOADER_BANNER % entry))
        if self.config.after_jump != "rom":
            self._set_state(JUMPED)

    # ---- data phase ----------------------------------------------------------------------

    def _begin_data(self, pending, count):
        self._pending = pending
        self._expected = count
        self._data = bytearray()
        self._given_up = False
        # Only a file that fits in RAM is kept (so a huge count costs no memory); the rest is
        # taken and refused at its end.
        kind, address = pending
        self._storing = kind == WRITE_FILE and self.memory.writable(address, count)
        self._taken = 0
        if count == 0:
            self._finish_data()
        else:
            self._set_state(DATA)

    def _finish_data(self):
        (kind, address), data = self._pending, bytes(self._data)
        self._pending = None
        self._set_state(COMMAND)
        if self._given_up:
            return
        if kind == WRITE_DCD:
            self._note("write-dcd:0x%08x:%d" % (address, self._taken))
            self._reply(("security", word(self.config.security)),
                        ("data", word(WRITE_REGISTER_DONE)))
            return
        if self._storing and self.memory.write(address, data):
            status = self.config.final_status
        else:
            status = REFUSED
        self._note("write:0x%08x:%d:0x%08x" % (address, self._taken, status))
        self._reply(("security", word(self.config.security)), ("data", word(status)))

    # ---- helpers -------------------------------------------------------------------------

    def _set_state(self, state):
        if state != self.state:
            self._trace("rom: %s -> %s" % (self.state, state))
            self.state = state

    def _reply(self, *parts):
        if self.config.fault in ("silent", "chatter"):
            return
        self._answer(list(parts))

    def _note(self, text):
        self.events.append(text)
        self._event(text)

    # ---- settings changed while running (control commands) ------------------------------

    def apply(self, key, value):
        """Changes one setting (sdp_config keys); raises sdp_config.ConfigError."""
        self.config.apply(key, value)
        if key == "ram":
            self.memory = sdp_memory.Memory(self.config.regions, self.config.cfg0,
                                            self.config.cfg1)
        self.memory.fuses[sdp_memory.CFG0] = self.config.cfg0
        self.memory.fuses[sdp_memory.CFG1] = self.config.cfg1
