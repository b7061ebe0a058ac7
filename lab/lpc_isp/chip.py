"""The boot loader's In-System Programming command interpreter.

States: auto-baud (waits for "?"), the synchronisation word, the crystal frequency, then
commands; a RAM write takes data lines and checksums, a memory read waits for the host's
"OK" or "RESEND" after each of its checksums. Commands are lines ending in CR LF; each is
answered with its return code in decimal and CR LF, followed by the command's data. While
echo is on (the state after reset) every received byte is sent back as it arrives.

The line rate: the chip takes the rate the client's "?" arrives at (auto-baud) and keeps it
until a Go resets it; "B rate stop" answers at the old rate and then moves the chip to the new
one. While the client's port runs at another rate than the chip's (the pty's termios speed),
nothing it sends is understood: each received byte is dropped and a garbled byte (the byte
with its top bit set, never a line end) goes back in its place, so no answer can be read.

Protection follows the published rules: Write to RAM, Copy, Erase and Go are locked until
"U 23130"; Copy and Erase need their sectors prepared, and every successful Copy or Erase
protects all sectors again. Copy programs like flash does: bits can only be cleared.
"""

import random
import time

import uucode

CMD_SUCCESS = 0
INVALID_COMMAND = 1
SRC_ADDR_ERROR = 2
DST_ADDR_ERROR = 3
SRC_ADDR_NOT_MAPPED = 4
DST_ADDR_NOT_MAPPED = 5
COUNT_ERROR = 6
INVALID_SECTOR = 7
SECTOR_NOT_BLANK = 8
SECTOR_NOT_PREPARED = 9
COMPARE_ERROR = 10
PARAM_ERROR = 12
ADDR_ERROR = 13
ADDR_NOT_MAPPED = 14
CMD_LOCKED = 15
INVALID_CODE = 16
INVALID_BAUD_RATE = 17
INVALID_STOP_BIT = 18

UNLOCK_CODE = 23130
COPY_SIZES = (256, 512, 1024, 4096)
LINES_PER_CHECKSUM = 20
BLOCK_BYTES = LINES_PER_CHECKSUM * uucode.MAX_LINE_BYTES
MAX_COMMAND_LINE = 256  # a longer line without its end is dropped
BAUD_RATES = (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400)
GARBLE_BIT = 0x80  # what a byte at the wrong rate turns into: its top bit set

AUTOBAUD, SYNC_WORD, CRYSTAL, COMMAND, WRITE_DATA, READ_ACK, SILENT = range(7)


class Faults:
    """Injected misbehaviour (see the program's --help)."""

    def __init__(self):
        self.silent = False
        self.noise = False
        self.locked = False
        self.sync_no_ok = False
        self.hang = set()  # command letters after which the chip never answers again
        self.codes = {}  # command letter -> return code answered instead of the command
        self.garble = set()  # command letters whose number lines come back garbled
        self.resend = 0  # checksums still to be answered "RESEND" whatever they are


class Chip:
    def __init__(self, part, port, faults, crystal_khz, echo, flash, save, erase_ms, event):
        self.part = part
        self.port = port
        self.faults = faults
        self.crystal_khz = crystal_khz
        self.echo_at_reset = echo
        self.flash = flash
        self.save = save  # called after every change of the flash, before the answer
        self.erase_s = erase_ms / 1000.0
        self.event = event  # one line of news for whoever started the simulator
        stale = random.Random(0x17C0)
        self.ram = [bytearray(stale.randbytes(size)) for _, size in part.ram]
        self.line = bytearray()
        self.mismatch = None  # (chip rate, port rate) of the mismatch last reported
        self.reset()
        if faults.silent or faults.noise:
            self.state = SILENT

    def reset(self):
        self.state = AUTOBAUD
        self.rate = None  # the line rate, once auto-baud has found it
        self.echo = self.echo_at_reset
        self.unlocked = False
        self.prepared = set()
        self.line.clear()

    # Input ------------------------------------------------------------------------------

    def feed(self, data):
        if self.rate_mismatch(data):
            return
        while data:
            if self.state == SILENT:
                return
            if self.state == AUTOBAUD:
                at = data.find(b"?")
                if at < 0:
                    return
                data = data[at + 1:]
                self.rate = self.port.rate()
                self.reply(b"Synchronized\r\n")
                self.state = SYNC_WORD
                continue
            end = data.find(b"\n")
            piece, data = (data, b"") if end < 0 else (data[:end + 1], data[end + 1:])
            if self.echo:
                self.port.send(piece, echo=True)
            self.line += piece
            if end < 0:
                if len(self.line) > MAX_COMMAND_LINE:
                    self.line.clear()
                return
            text = bytes(self.line[:-1])
            self.line.clear()
            if text.endswith(b"\r"):
                text = text[:-1]
            self.on_line(text)

    def rate_mismatch(self, data):
        """True when the client's port runs at another rate than the chip: data is lost and
        garbled bytes go back instead (the event is printed once per mismatch)."""
        port_rate = self.port.rate()
        if self.rate is None or port_rate == self.rate or self.state == SILENT:
            self.mismatch = None
            return False
        if self.mismatch != (self.rate, port_rate):
            self.mismatch = (self.rate, port_rate)
            self.event("fault: rate mismatch: chip %d, port %d" % self.mismatch)
        self.port.send(bytes(b | GARBLE_BIT for b in data))
        return True

    def reply(self, data):
        self.port.send(data)

    def answer(self, code, *lines):
        out = b"%d\r\n" % code
        for value in lines:
            out += value if isinstance(value, bytes) else b"%d\r\n" % value
        self.reply(out)

    def on_line(self, text):
        if self.state == SYNC_WORD:
            if text.lstrip(b"?") == b"Synchronized":
                if not self.faults.sync_no_ok:
                    self.reply(b"OK\r\n")
                self.state = CRYSTAL
            else:
                self.state = AUTOBAUD
        elif self.state == CRYSTAL:
            if text.isdigit() and (self.crystal_khz == 0 or int(text) == self.crystal_khz):
                self.reply(b"OK\r\n")
                self.state = COMMAND
                self.event("synchronized at %d baud" % self.port.rate())
            else:
                self.state = AUTOBAUD
        elif self.state == WRITE_DATA:
            self.on_write_line(text)
        elif self.state == READ_ACK:
            self.on_read_ack(text)
        elif text.strip():
            self.on_command(text)

    # Commands ---------------------------------------------------------------------------

    def on_command(self, text):
        words = text.split()
        letter = words[0].decode("ascii", "replace")
        if letter in self.faults.hang:
            self.event("fault: no answer from %s on" % letter)
            self.state = SILENT
            return
        if letter in self.faults.codes:
            self.answer(self.faults.codes[letter])
            return
        if letter not in COMMANDS:
            self.answer(INVALID_COMMAND)
            return
        arity, run = COMMANDS[letter]
        args = []
        for word in words[1:]:
            if not word.isdigit():
                if word in (b"T", b"A") and letter == "G":
                    args.append(word.decode())
                    continue
                self.answer(PARAM_ERROR)
                return
            args.append(int(word))
        if len(args) not in arity:
            self.answer(PARAM_ERROR)
            return
        run(self, *args)

    def cmd_unlock(self, code):
        if code == UNLOCK_CODE and not self.faults.locked:
            self.unlocked = True
            self.answer(CMD_SUCCESS)
        else:
            self.answer(INVALID_CODE)

    def cmd_baud(self, rate, stop_bits):
        if rate not in BAUD_RATES:
            self.answer(INVALID_BAUD_RATE)
        elif stop_bits not in (1, 2):
            self.answer(INVALID_STOP_BIT)
        else:
            self.answer(CMD_SUCCESS)  # still at the old rate
            self.rate = rate
            self.event("rate: %d baud" % rate)

    def cmd_echo(self, on):
        if on not in (0, 1):
            self.answer(PARAM_ERROR)
            return
        self.answer(CMD_SUCCESS)
        self.echo = bool(on)

    def cmd_part_id(self):
        self.answer_numbers("J", [self.part.part_id])

    def cmd_boot_version(self):
        self.answer_numbers("K", list(self.part.boot_version))

    def cmd_serial(self):
        self.answer_numbers("N", list(self.part.serial))

    def answer_numbers(self, letter, values):
        if letter in self.faults.garble:
            self.answer(CMD_SUCCESS, *[b"%dx?\r\n" % (v & 0xFFFF) for v in values])
        else:
            self.answer(CMD_SUCCESS, *values)

    def sector_range(self, first, last):
        if last < first:
            return PARAM_ERROR
        if last >= len(self.part.sectors):
            return INVALID_SECTOR
        return CMD_SUCCESS

    def cmd_prepare(self, first, last):
        code = self.sector_range(first, last)
        if code == CMD_SUCCESS:
            self.prepared.update(range(first, last + 1))
        self.answer(code)

    def cmd_erase(self, first, last):
        code = self.sector_range(first, last)
        if code == CMD_SUCCESS and not self.unlocked:
            code = CMD_LOCKED
        if code == CMD_SUCCESS and not set(range(first, last + 1)) <= self.prepared:
            code = SECTOR_NOT_PREPARED
        if code == CMD_SUCCESS:
            start = self.part.sectors[first][0]
            end = sum(self.part.sectors[last])
            self.flash[start:end] = b"\xff" * (end - start)
            self.prepared.clear()
            self.save()
            if self.erase_s:
                time.sleep(self.erase_s * (last - first + 1))
        self.answer(code)

    def cmd_blank_check(self, first, last):
        code = self.sector_range(first, last)
        if code != CMD_SUCCESS:
            self.answer(code)
            return
        start = self.part.sectors[first][0]
        end = sum(self.part.sectors[last])
        for offset in range(start, end):
            if self.flash[offset] != 0xFF:
                word = offset & ~3
                value = int.from_bytes(self.flash[word:word + 4], "little")
                self.answer(SECTOR_NOT_BLANK, offset, value)
                return
        self.answer(CMD_SUCCESS)

    def cmd_copy(self, dst, src, count):
        if not self.unlocked:
            code = CMD_LOCKED
        elif dst % 256:
            code = DST_ADDR_ERROR
        elif src % 4:
            code = SRC_ADDR_ERROR
        elif count not in COPY_SIZES:
            code = COUNT_ERROR
        elif self.part.ram_region(src, count) is None:
            code = SRC_ADDR_NOT_MAPPED
        elif not self.part.in_flash(dst, count):
            code = DST_ADDR_NOT_MAPPED
        elif not set(self.part.sectors_of(dst, count)) <= self.prepared:
            code = SECTOR_NOT_PREPARED
        else:
            data = self.read_memory(src, count)
            for i in range(count):
                self.flash[dst + i] &= data[i]
            self.prepared.clear()
            self.save()
            code = CMD_SUCCESS
        self.answer(code)

    def cmd_compare(self, dst, src, count):
        if dst % 4 or src % 4:
            self.answer(ADDR_ERROR)
        elif count % 4:
            self.answer(COUNT_ERROR)
        elif not self.mapped(dst, count) or not self.mapped(src, count):
            self.answer(ADDR_NOT_MAPPED)
        else:
            a, b = self.read_memory(dst, count), self.read_memory(src, count)
            differ = [i for i in range(count) if a[i] != b[i]]
            if differ:
                self.answer(COMPARE_ERROR, differ[0])
            else:
                self.answer(CMD_SUCCESS)

    def cmd_go(self, address, mode="T"):
        if not self.unlocked:
            self.answer(CMD_LOCKED)
        elif mode != "T":
            self.answer(PARAM_ERROR)
        elif not self.mapped(address, 2):
            self.answer(ADDR_NOT_MAPPED)
        else:
            self.answer(CMD_SUCCESS)
            self.event("go: 0x%08X %s" % (address, mode))
            self.event(self.port.counters())
            # The lab holds the boot pin: the started code "resets" into the boot loader.
            self.reset()

    # Data transfers ---------------------------------------------------------------------

    def mapped(self, address, count):
        return self.part.in_flash(address, count) or \
            self.part.ram_region(address, count) is not None

    def read_memory(self, address, count):
        if self.part.in_flash(address, count):
            return bytes(self.flash[address:address + count])
        region = self.part.ram_region(address, count)
        offset = address - self.part.ram[region][0]
        return bytes(self.ram[region][offset:offset + count])

    def cmd_write(self, address, count):
        if not self.unlocked:
            code = CMD_LOCKED
        elif address % 4:
            code = ADDR_ERROR
        elif count % 4:
            code = COUNT_ERROR
        elif self.part.ram_region(address, count) is None:
            code = ADDR_NOT_MAPPED
        else:
            code = CMD_SUCCESS
        self.answer(code)
        if code == CMD_SUCCESS and count:
            self.w_address, self.w_count, self.w_done = address, count, 0
            self.start_block()
            self.state = WRITE_DATA

    def start_block(self):
        self.block = bytearray()
        self.block_lines = 0
        self.block_bad = False

    def on_write_line(self, text):
        complete = self.block_lines == LINES_PER_CHECKSUM or \
            self.w_done + len(self.block) == self.w_count
        if not complete:
            self.block_lines += 1
            try:
                data = uucode.decode_line(text)
            except ValueError as e:
                self.event("bad data line: %s" % e)
                self.block_bad = True
                return
            if len(self.block) + len(data) > self.w_count - self.w_done:
                self.block_bad = True
                return
            self.block += data
            return
        good = text.isdigit() and not self.block_bad and \
            int(text) == sum(self.block) & 0xFFFFFFFF
        if self.faults.resend > 0:
            self.faults.resend -= 1
            good = False
        if not good:
            self.reply(b"RESEND\r\n")
            self.start_block()
            return
        region = self.part.ram_region(self.w_address, self.w_count)
        offset = self.w_address - self.part.ram[region][0] + self.w_done
        self.ram[region][offset:offset + len(self.block)] = self.block
        self.w_done += len(self.block)
        self.reply(b"OK\r\n")
        if self.w_done == self.w_count:
            self.state = COMMAND
        else:
            self.start_block()

    def cmd_read(self, address, count):
        if address % 4:
            code = ADDR_ERROR
        elif count % 4:
            code = COUNT_ERROR
        elif not self.mapped(address, count):
            code = ADDR_NOT_MAPPED
        else:
            code = CMD_SUCCESS
        self.answer(code)
        if code == CMD_SUCCESS and count:
            self.r_data = self.read_memory(address, count)
            self.r_done = 0
            self.state = READ_ACK
            self.send_read_block()

    def send_read_block(self):
        block = self.r_data[self.r_done:self.r_done + BLOCK_BYTES]
        out = bytearray()
        for at in range(0, len(block), uucode.MAX_LINE_BYTES):
            out += uucode.encode_line(block[at:at + uucode.MAX_LINE_BYTES]) + b"\r\n"
        out += b"%d\r\n" % (sum(block) & 0xFFFFFFFF)
        self.reply(bytes(out))

    def on_read_ack(self, text):
        if text == b"OK":
            self.r_done += BLOCK_BYTES
            if self.r_done >= len(self.r_data):
                self.state = COMMAND
            else:
                self.send_read_block()
        elif text == b"RESEND":
            self.send_read_block()
        else:
            self.state = COMMAND
            self.on_line(text)


# letter: (accepted argument counts, handler)
COMMANDS = {
    "U": ((1,), Chip.cmd_unlock),  # unlock
    "B": ((2,), Chip.cmd_baud),  # baud rate
    "A": ((1,), Chip.cmd_echo),  # echo
    "W": ((2,), Chip.cmd_write),  # write to RAM
    "R": ((2,), Chip.cmd_read),  # read memory
    "P": ((2,), Chip.cmd_prepare),  # prepare sectors for writing
    "C": ((3,), Chip.cmd_copy),  # copy RAM to flash
    "G": ((1, 2), Chip.cmd_go),  # go (Thumb mode only)
    "E": ((2,), Chip.cmd_erase),  # erase sectors
    "I": ((2,), Chip.cmd_blank_check),  # blank check sectors
    "J": ((0,), Chip.cmd_part_id),  # read part identification
    "K": ((0,), Chip.cmd_boot_version),  # read boot code version
    "M": ((3,), Chip.cmd_compare),  # compare memory
    "N": ((0,), Chip.cmd_serial),  # read device serial number
}
