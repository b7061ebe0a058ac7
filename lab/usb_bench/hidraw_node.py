"""One plugged HID boot ROM's hidraw node: a pseudo-terminal made by umockdev.

The program's reads and writes of the node go straight to the pseudo-terminal; the bench reads
the master side (report bytes for the ROM, sdp_hid.HidLink) and writes input reports to it,
one at a time: the next goes out only when the program has read the last (the bench looks at
the slave's input queue through a descriptor of its own), since a pseudo-terminal is a byte
stream while hidraw keeps report boundaries. The ioctls hidapi makes (report descriptor size
and bytes, raw info, name) are answered on umockdev's worker thread.

The node offers the bench's node interface (devnode, devnum, feed_in, unread, pending_in,
clients, fail_pending_in, disconnect, forget_closed_clients, close) so that the bus treats it
like a usbfs node.
"""

import errno
import fcntl
import os
import struct
import sys
import termios
import threading
import traceback
import tty

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

import hid_device  # noqa: E402

HIDIOCGRDESCSIZE = 0x80044801
HIDIOCGRDESC = 0x90044802
HIDIOCGRAWINFO = 0x80084803
_IOC_NRSHIFT, _IOC_SIZESHIFT = 0, 16
_HID_NR_NAME, _HID_NR_PHYS, _HID_NR_UNIQ = 0x04, 0x05, 0x08
TIOCGPTPEER = 0x5441
_DESCRIPTOR_MAX = 4096
_PUMP_S = 0.001          # while reports wait, how often the bench looks whether one was read
_READ_CHUNK = 65536


class HidrawNode:
    def __init__(self, testbed, loop, devnum, hidraw, shape, link, log):
        self.devnode = "/dev/" + hidraw
        self.devnum = devnum
        self._loop = loop
        self._shape = shape
        self._link = link
        self._log = log
        self._clients = []
        self._clients_lock = threading.Lock()
        self._had_clients = False
        self._gone = False
        self._pumping = False
        self._handler = UMockdev.IoctlBase()
        self._handler_id = self._handler.connect("handle-ioctl", self._on_ioctl)
        testbed.attach_ioctl(self.devnode, self._handler)
        self._master = testbed.get_dev_fd(self.devnode)
        tty.setraw(self._master)  # a master's termios are its slave's: no echo, no translation
        os.set_blocking(self._master, False)
        # A slave descriptor of the bench's own: its input queue is what the program has not
        # read yet; holding it also keeps the master from hanging up between clients.
        self._peer = fcntl.ioctl(self._master, TIOCGPTPEER, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
        self._loop.watch(self._master, self._readable)

    # ---- the bench's node interface (main thread) ---------------------------------------

    def feed_in(self, _data):
        pass

    def unread(self):
        """Reports the program has not read yet: queued here or waiting in the node."""
        return len(self._link.reports) + (1 if self._unread_by_host() else 0)

    def pending_in(self):
        return 0

    def fail_pending_in(self):
        pass

    def clients(self):
        with self._clients_lock:
            return sum(1 for c in self._clients if c.get_connected())

    def disconnect(self):
        self._gone = True
        self._loop.unwatch(self._master)
        self._link.forget_host()

    def forget_closed_clients(self):
        """A program that closed the node loses what it had not read (hidraw keeps reports
        per open file); umockdev reports no close, so this is polled."""
        with self._clients_lock:
            self._clients = [c for c in self._clients if c.get_connected()]
            closed = self._had_clients and not self._clients
            if closed:
                self._had_clients = False
        if closed and not self._gone:
            self._link.forget_host()
            termios.tcflush(self._peer, termios.TCIFLUSH)

    def close(self, testbed):
        try:
            testbed.detach_ioctl(self.devnode)
        except Exception:  # already detached
            pass
        self._handler.disconnect(self._handler_id)
        self._loop.unwatch(self._master)
        # The master belongs to the testbed, which closes it with the device.
        try:
            os.close(self._peer)
        except OSError:
            pass

    # ---- reports ---------------------------------------------------------------------------

    def kick(self):
        """Answers or noise are waiting: start handing them over."""
        if not self._pumping and not self._gone:
            self._pumping = True
            self._pump()

    def _pump(self):
        if self._gone:
            self._pumping = False
            return
        if self._link.rom.config.fault == "chatter" and self._link.rom.commands:
            self._link.noise()
        if self._link.reports and self._unread_by_host() == 0:
            report = self._link.reports.popleft()
            try:
                os.write(self._master, report)
            except OSError as e:
                self._log("%s: report lost: %s" % (self.devnode, e))
        if self._link.reports or self._link.rom.config.fault == "chatter":
            self._loop.call_later(_PUMP_S, self._pump)
        else:
            self._pumping = False

    def _unread_by_host(self):
        raw = fcntl.ioctl(self._peer, termios.FIONREAD, b"\0\0\0\0")
        return struct.unpack("i", raw)[0]

    def _readable(self):
        try:
            data = os.read(self._master, _READ_CHUNK)
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.EIO):
                return
            raise
        if data:
            self._link.feed(data)
            self.kick()

    # ---- ioctls (umockdev's worker thread) -------------------------------------------------

    def _on_ioctl(self, _handler, client):
        request = client.get_request()
        with self._clients_lock:
            if client not in self._clients:
                self._clients.append(client)
                self._had_clients = True
        try:
            result = self._answer(request, client.get_arg())
        except Exception:
            traceback.print_exc(file=sys.stderr)
            result = (-1, errno.EIO)
        client.complete(*result)
        return True

    def _answer(self, request, arg):
        if self._gone:
            return (-1, errno.ENODEV)
        if request == HIDIOCGRDESCSIZE:
            arg.resolve(0, 4).update(0, struct.pack("<i", len(hid_device.REPORT_DESCRIPTOR)))
            return (0, 0)
        if request == HIDIOCGRDESC:
            block = arg.resolve(0, 4 + _DESCRIPTOR_MAX)
            wanted = struct.unpack_from("<I", block.retrieve(), 0)[0]
            block.update(4, hid_device.REPORT_DESCRIPTOR[:min(wanted, _DESCRIPTOR_MAX)])
            return (0, 0)
        if request == HIDIOCGRAWINFO:
            arg.resolve(0, 8).update(0, self._shape.raw_info())
            return (0, 0)
        number = (request >> _IOC_NRSHIFT) & 0xFF
        size = (request >> _IOC_SIZESHIFT) & 0x3FFF
        if (request >> 8) & 0xFF == ord("H") and number in (_HID_NR_NAME, _HID_NR_PHYS,
                                                             _HID_NR_UNIQ) and size:
            text = {_HID_NR_NAME: "%s %s" % (self._shape.manufacturer, self._shape.product),
                    _HID_NR_PHYS: "usb-bench-%d/input0" % self.devnum,
                    _HID_NR_UNIQ: self._shape.serial or ""}[number].encode()[:size - 1] + b"\0"
            arg.resolve(0, len(text)).update(0, text)
            return (len(text), 0)
        self._log("%s: ioctl 0x%08x not handled" % (self.devnode, request))
        return (-1, errno.ENOTTY)
