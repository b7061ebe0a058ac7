"""Wakes the program's libusb only when a URB can be reaped.

libusb polls a usbfs node for POLLOUT and then reaps until "nothing to reap". A node that is
a regular file is always ready, so libusb would spin. The bench makes the node a FIFO
instead and keeps it full (not writable) while nothing can be reaped, empty (writable)
while something can: libusb then sleeps in poll() like it does on a real device.
"""

import errno
import os

_CHUNK = b"\0" * 65536


class FifoGate:
    def __init__(self, path):
        """Makes a FIFO at `path` (replacing any file), held open by the bench, initially
        full."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.lexists(path):
            os.remove(path)
        os.mkfifo(path, 0o666)
        self._fd = os.open(path, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
        self._open = True
        self.set(False)

    def set(self, ready):
        """ready: something can be reaped (writable FIFO); otherwise full."""
        if self._fd < 0 or ready == self._open:
            return
        if ready:
            while True:
                try:
                    if not os.read(self._fd, len(_CHUNK)):
                        break
                except BlockingIOError:
                    break
        else:
            while True:
                try:
                    os.write(self._fd, _CHUNK)
                except BlockingIOError:
                    break
                except OSError as e:
                    if e.errno != errno.EINTR:
                        raise
        self._open = ready

    def close(self):
        """Closes the bench's end; the node itself goes when the device leaves."""
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
