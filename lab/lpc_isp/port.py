"""The chip's serial line: the master side of a pseudo-terminal.

The program under test opens the slave side (its path is printed at start) and sets the
line rate there; the simulator reads that rate back from the master (on Linux tcgetattr on
the master reports the slave's settings). With pacing on, bytes in either direction take
the time a UART at that rate needs, 10 bit times each (start, 8 data bits, stop): the
simulator holds received bytes until they would have arrived and sends its own no faster
than the line could carry them. The line is full duplex: the echo of a byte leaves as the
byte arrives, alongside the rest of the input.

The simulator keeps a descriptor of the slave open itself, so the master never sees a
hang-up while a client closes and reopens the port (as a real port stays powered).
"""

import errno
import os
import select
import termios
import time
import tty

BITS_PER_BYTE = 10
READ_CHUNK = 4096
WRITE_STALL_S = 1.0  # longest a reply waits for room in the pty before it is dropped

_SPEEDS = {}
for _rate in (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800):
    _name = "B%d" % _rate
    if hasattr(termios, _name):
        _SPEEDS[getattr(termios, _name)] = _rate


class Port:
    def __init__(self, pace):
        self.master, self._slave = os.openpty()
        tty.setraw(self._slave)  # nothing the chip sends is echoed or translated by the pty
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self._slave)
        self.pace = pace
        self.rx_bytes = 0
        self.tx_bytes = 0
        self.echo_bytes = 0
        self._rx_clock = 0.0
        self._rx_start = 0.0  # when the last input began to arrive
        self._tx_clock = 0.0

    def close(self):
        for fd in (self.master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def rate(self):
        """The line rate the client has set (0 when unknown or hung up)."""
        try:
            return _SPEEDS.get(termios.tcgetattr(self.master)[5], 0)
        except termios.error:
            return 0

    def _byte_time(self):
        rate = self.rate() if self.pace else 0
        return BITS_PER_BYTE / rate if rate else 0.0

    @staticmethod
    def _sleep_until(deadline):
        left = deadline - time.monotonic()
        if left > 0:
            time.sleep(left)

    def wait_readable(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        return bool(ready)

    def receive(self):
        """What has arrived (b"" when nothing), released at the line's pace."""
        try:
            data = os.read(self.master, READ_CHUNK)
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.EIO):
                return b""
            raise
        if data:
            self.rx_bytes += len(data)
            per_byte = self._byte_time()
            if per_byte:
                self._rx_start = max(time.monotonic(), self._rx_clock)
                self._rx_clock = self._rx_start + len(data) * per_byte
                self._sleep_until(self._rx_clock)
        return data

    def send(self, data, echo=False):
        """Sends data at the line's pace; bytes that find no room within a bound are lost,
        as they would be on a line nobody listens to."""
        if not data:
            return
        self.tx_bytes += len(data)
        if echo:
            self.echo_bytes += len(data)
        per_byte = self._byte_time()
        if per_byte:
            # An echo starts one byte after its input did; anything else once it is sent.
            ready = self._rx_start + per_byte if echo else time.monotonic()
            start = max(ready, self._tx_clock)
            self._tx_clock = start + len(data) * per_byte
            self._sleep_until(self._tx_clock)
        view = memoryview(data)
        deadline = time.monotonic() + WRITE_STALL_S
        while view:
            try:
                done = os.write(self.master, view)
                view = view[done:]
                continue
            except OSError as e:
                if e.errno not in (errno.EAGAIN, errno.EIO):
                    raise
            left = deadline - time.monotonic()
            if left <= 0:
                return
            select.select([], [self.master], [], min(left, 0.05))

    def counters(self):
        return "wire: rx=%d tx=%d echo=%d" % (self.rx_bytes, self.tx_bytes, self.echo_bytes)
