"""The boot ROM on a serial line: the master side of a pseudo-terminal.

The program under test opens the slave (its path is printed at start) and sets the line rate
there; the simulator reads that rate back from the master (on Linux the termios of a master
are its slave's). Paced, bytes take the time a UART at that rate needs, 10 bit times each:
received bytes are taken in slices of 10 ms of line time and released when they would have
arrived, so a writer that is faster than the line finds the pseudo-terminal full and waits, as
it would on a real port; answers go out no faster than the line carries them.

The simulator keeps the slave open itself, so the master never sees a hang-up while a client
closes the port and opens it again (as a real port stays powered).

Framing, as the ROM's serial download takes it: with no command in progress, 16 bytes make a
command (or the four bytes 23 45 45 23, the association request, which are echoed); during a
write, the bytes are the file's data. Answers are the parts' bytes in a row.
"""

import errno
import os
import random
import select
import termios
import time
import tty

import sdp_rom

BITS_PER_BYTE = 10
UNPACED_CHUNK = 65536
SLICE_S = 0.01             # paced reads take this much line time at a time
WRITE_STALL_S = 1.0        # an answer finding no room in the pty for this long is dropped
ASSOCIATION = b"\x23\x45\x45\x23"
CHATTER_BYTES = 64         # more than an answer, so that a reader always finds more
CHATTER_EVERY_S = 0.001

_SPEEDS = {}
for _rate in (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600):
    if hasattr(termios, "B%d" % _rate):
        _SPEEDS[getattr(termios, "B%d" % _rate)] = _rate


class SerialPort:
    def __init__(self, pace):
        self.master, self._slave = os.openpty()
        tty.setraw(self._slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self._slave)
        self.pace = pace
        self._rx_clock = 0.0
        self._rx_busy = False      # the last read found more waiting than a slice
        self._tx_clock = 0.0

    def close(self):
        for fd in (self.master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def rate(self):
        """The line rate the client has set (0 when unknown)."""
        try:
            return _SPEEDS.get(termios.tcgetattr(self.master)[5], 0)
        except termios.error:
            return 0

    def _byte_time(self):
        rate = self.rate() if self.pace else 0
        return BITS_PER_BYTE / rate if rate else 0.0

    def receive(self):
        """What has arrived (b"" when nothing); paced, at most one slice, released when the
        line would have delivered it."""
        per_byte = self._byte_time()
        limit = max(16, int(SLICE_S / per_byte)) if per_byte else UNPACED_CHUNK
        try:
            data = os.read(self.master, limit)
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.EIO):
                return b""
            raise
        if data and per_byte:
            # While bytes keep waiting, the line is busy without a gap: the next slice follows
            # the last on the line's own clock, so that late wake-ups do not add up.
            start = self._rx_clock if self._rx_busy else max(time.monotonic(), self._rx_clock)
            self._rx_busy = len(data) == limit
            self._rx_clock = start + len(data) * per_byte
            _sleep_until(self._rx_clock)
        return data

    def send(self, data):
        """Sends at the line's pace; what finds no room within a bound is lost."""
        per_byte = self._byte_time()
        if per_byte:
            self._tx_clock = max(time.monotonic(), self._tx_clock) + len(data) * per_byte
            _sleep_until(self._tx_clock)
        view = memoryview(data)
        deadline = time.monotonic() + WRITE_STALL_S
        while view:
            try:
                view = view[os.write(self.master, view):]
                continue
            except OSError as e:
                if e.errno not in (errno.EAGAIN, errno.EIO):
                    raise
            left = deadline - time.monotonic()
            if left <= 0:
                return
            select.select([], [self.master], [], min(left, 0.05))

    def send_if_room(self, data):
        """For noise: writes what the pty takes now."""
        try:
            os.write(self.master, data)
        except OSError:
            pass


def _sleep_until(deadline):
    left = deadline - time.monotonic()
    if left > 0:
        time.sleep(left)


class SerialLink:
    """Cuts the line's bytes into commands and data for the ROM and puts its answers on it."""

    def __init__(self, rom, port, loop):
        self.rom = rom
        self._port = port
        self._loop = loop
        self._buffer = bytearray()
        self._chattering = False

    def answer(self, parts):
        data = b"".join(payload for _kind, payload in parts)
        delay = self.rom.config.delay_ms / 1000.0
        if delay:
            self._loop.call_later(delay, lambda: self._port.send(data))
        else:
            self._port.send(data)

    def readable(self):
        if self.rom.config.fault == "deaf" and self.rom.expecting():
            self._loop.unwatch(self._port.master)  # the line takes nothing from now on
            return
        data = self._port.receive()
        if data:
            self._feed(data)

    def _feed(self, data):
        if not self.rom.listening():
            return
        self._buffer += data
        while self._buffer and self.rom.listening():
            expected = self.rom.expecting()
            if expected:
                take = bytes(self._buffer[:expected])
                del self._buffer[:len(take)]
                self.rom.data(take)
                continue
            if self._buffer[:1] == ASSOCIATION[:1]:
                if len(self._buffer) < len(ASSOCIATION):
                    break
                if bytes(self._buffer[:4]) == ASSOCIATION:
                    del self._buffer[:4]
                    self._port.send(ASSOCIATION)
                    continue
            if len(self._buffer) < sdp_rom.COMMAND_BYTES:
                break
            command = bytes(self._buffer[:sdp_rom.COMMAND_BYTES])
            del self._buffer[:sdp_rom.COMMAND_BYTES]
            self.rom.command(command)
            self._start_chatter()

    def _start_chatter(self):
        if self._chattering or self.rom.config.fault != "chatter":
            return
        self._chattering = True

        def tick():
            self._port.send_if_room(bytes(random.getrandbits(8) for _ in range(CHATTER_BYTES)))
            self._loop.call_later(CHATTER_EVERY_S, tick)
        tick()
