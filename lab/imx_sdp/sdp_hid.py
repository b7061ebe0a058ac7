"""The boot ROM on USB HID: reports in, reports out, for a bench that serves a hidraw node.

Out of the host (a byte stream here, as the bench's node is a pseudo-terminal): report 1 is a
command (id and 16 bytes); report 2 carries file data (id and up to 1024 bytes; a report is cut
at the bytes the file still needs). A byte that starts no report expected now is dropped.
Into the host: an answer's security mode as report 3 (id and 4 bytes), then its data as
report 4s (id and 64 bytes, zero-padded). The bench hands the reports over one at a time,
since the host reads each with one read.
"""

import collections

import sdp_rom

REPORT_COMMAND, REPORT_DATA, REPORT_SECURITY, REPORT_STATUS = 1, 2, 3, 4
DATA_BYTES = 1024
STATUS_BYTES = 64
QUEUE_CEILING = 4096       # reports kept for a host that does not read; the rest is dropped


class HidLink:
    def __init__(self, rom):
        self.rom = rom
        self.reports = collections.deque()   # input reports waiting for the host
        self.dropped = 0                      # bytes that started no report
        self._buffer = bytearray()

    def answer(self, parts):
        for kind, payload in parts:
            if kind == "security":
                self._queue(bytes([REPORT_SECURITY]) + payload[:4])
            elif kind == "data":
                for at in range(0, max(len(payload), 1), STATUS_BYTES):
                    piece = payload[at:at + STATUS_BYTES]
                    self._queue(bytes([REPORT_STATUS]) + piece.ljust(STATUS_BYTES, b"\0"))

    def noise(self):
        """chatter: one more report 3 when the host has taken the last."""
        if not self.reports:
            self._queue(bytes([REPORT_SECURITY]) + sdp_rom.word(self.rom.config.security))

    def feed(self, data):
        """Bytes the host wrote to the node."""
        if not self.rom.listening():
            return
        self._buffer += data
        while self._buffer and self.rom.listening():
            expected = self.rom.expecting()
            if expected and self.rom.config.fault == "deaf":
                self._buffer.clear()
                break
            wanted = REPORT_DATA if expected else REPORT_COMMAND
            if self._buffer[0] != wanted:
                del self._buffer[0]
                self.dropped += 1
                continue
            size = 1 + (min(expected, DATA_BYTES) if expected else sdp_rom.COMMAND_BYTES)
            if len(self._buffer) < size:
                break
            body = bytes(self._buffer[1:size])
            del self._buffer[:size]
            if expected:
                self.rom.data(body)
            else:
                self.rom.command(body)

    def forget_host(self):
        """The host closed the node: what it had not read is gone, as is a half report."""
        self.reports.clear()
        self._buffer.clear()

    def _queue(self, report):
        if len(self.reports) < QUEUE_CEILING:
            self.reports.append(report)
