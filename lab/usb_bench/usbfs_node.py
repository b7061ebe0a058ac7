"""One plugged device's usbfs node: answers the program's usbdevfs ioctls live.

umockdev calls `_on_ioctl` on its own worker thread for every ioctl a client (an open file
descriptor of the node in some process) makes. Bulk OUT data goes to `on_out` at once;
bulk IN URBs stay pending until the module has sent bytes, or until libusb discards them
on its time-out. Every field is guarded by the bench-wide lock, which the main thread also
takes when it feeds IN data, injects faults or unplugs the device.
"""

import collections
import errno
import struct
import sys
import traceback

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

import descriptors as desc  # noqa: E402
import usbfs_abi as abi  # noqa: E402
from fifo_gate import FifoGate  # noqa: E402

# Bytes from the module kept for IN URBs; beyond this (nobody reads) the rest is dropped.
_IN_CEILING = 1 << 20


class Faults:
    """Injected faults and the OUT record of a device; they outlive a replug."""

    def __init__(self):
        self.fail_in = 0                      # next IN URBs that complete with fail_status
        self.fail_status = abi.URB_ERRORS["EPROTO"]
        self.stall_in = 0                     # next IN URBs that stall (-EPIPE, halt)
        self.stall_out = 0                    # next OUT URBs that stall (-EPIPE, halt)
        # Buffer length of every OUT URB accepted (the latest ones, for a long session).
        self.out_sizes = collections.deque(maxlen=100000)


class _Urb:
    """A submitted URB: the client's memory blocks and, once finished, its outcome."""

    __slots__ = ("client", "addr", "endpoint", "length", "urb", "buf", "offset",
                 "status", "data", "actual")

    def __init__(self, client, urb, endpoint, length, buf, offset=0):
        self.client = client
        self.addr = urb.client_addr
        self.endpoint = endpoint
        self.length = length
        self.urb = urb          # the client's struct usbdevfs_urb
        self.buf = buf          # its data buffer (None when empty)
        self.offset = offset    # where answered data goes in the buffer (control: after setup)
        self.status = None      # None while pending
        self.data = b""
        self.actual = 0

    def finish(self, status, data=b"", actual=None):
        self.status = status
        self.data = data
        self.actual = len(data) if actual is None else actual

    def write_back(self):
        """Puts the outcome into the client's URB; synced when the reap completes."""
        if self.data and self.buf is not None:
            self.buf.update(self.offset, bytes(self.data))
        self.urb.update(abi.URB_STATUS, abi.pack_i32(self.status))
        self.urb.update(abi.URB_ACTUAL_LENGTH, abi.pack_i32(self.actual))


class UsbfsNode:
    def __init__(self, testbed, bus, devnum, shape, faults, lock, on_out, log):
        self.devnode = desc.node_path(bus, devnum)
        self.devnum = devnum
        self._shape = shape
        self._faults = faults
        self._lock = lock
        self._on_out = on_out
        self._log = log
        self._endpoints = shape.endpoints()
        self._pending = []    # submitted IN URBs, oldest first
        self._done = []       # finished URBs not reaped yet, in finishing order
        self._in = bytearray()  # bytes the module sent that no URB has taken yet
        self._halted = set()
        self._claims = {}     # interface number -> client
        self._clients = []
        self._gone = False
        self._gate = FifoGate(testbed.get_root_dir() + self.devnode)
        self._handler = UMockdev.IoctlBase()
        self._handler_id = self._handler.connect("handle-ioctl", self._on_ioctl)
        testbed.attach_ioctl(self.devnode, self._handler)
        self._requests = {
            abi.SUBMITURB: self._submit,
            abi.REAPURBNDELAY: self._reap,
            abi.DISCARDURB: self._discard,
            abi.CLAIMINTERFACE: self._claim,
            abi.DISCONNECT_CLAIM: self._claim,
            abi.RELEASEINTERFACE: self._release,
            abi.CLEAR_HALT: self._clear_halt,
            abi.GET_CAPABILITIES: self._capabilities,
            abi.CONNECTINFO: self._connectinfo,
            abi.CONTROL: self._control_sync,
            abi.GETDRIVER: lambda c, a: (-1, errno.ENODATA),
            abi.GET_SPEED: lambda c, a: (abi.USB_SPEED_FULL if self._shape.speed <= 12
                                         else abi.USB_SPEED_HIGH, 0),
            abi.SETINTERFACE: lambda c, a: (0, 0),
            abi.SETCONFIGURATION: lambda c, a: (0, 0),
            abi.RESETEP: lambda c, a: (0, 0),
            abi.RESET: self._reset,
        }

    # ---- called by the bench (main thread), under the lock ------------------------------

    def feed_in(self, data):
        """Bytes the module sent; they wait for the next IN URB."""
        if self._gone:
            return
        room = _IN_CEILING - len(self._in)
        if len(data) > room:
            sys.stderr.write("usb_bench: %s: nobody reads, %d bytes from the module dropped\n"
                             % (self.devnode, len(data) - room))
            data = data[:room]
        self._in += data
        self._update_gate()

    def unread(self):
        return len(self._in)

    def pending_in(self):
        return len(self._pending)

    def clients(self):
        return sum(1 for c in self._clients if c.get_connected())

    def fail_pending_in(self):
        """Applies newly injected IN faults to URBs already waiting."""
        for urb in list(self._pending):
            status = self._in_fault()
            if status is None:
                break
            self._pending.remove(urb)
            urb.finish(status)
            self._done.append(urb)
        self._update_gate()

    def disconnect(self):
        """The device left the bus: waiting URBs end with -ESHUTDOWN, later ioctls fail
        with ENODEV."""
        self._gone = True
        for urb in self._pending:
            urb.finish(-errno.ESHUTDOWN)
            self._done.append(urb)
        self._pending = []
        self._in.clear()
        self._update_gate()

    def forget_closed_clients(self):
        """umockdev does not report a closed node; drop what closed clients left behind."""
        alive = [c for c in self._clients if c.get_connected()]
        if len(alive) != len(self._clients):
            for client in self._clients:
                if client not in alive:
                    self._drop_client(client)
            self._clients = alive
            self._update_gate()

    def close(self, testbed):
        try:
            testbed.detach_ioctl(self.devnode)
        except Exception:  # already detached
            pass
        self._handler.disconnect(self._handler_id)
        self._gate.close()

    # ---- the ioctl handler (umockdev's worker thread) -----------------------------------

    def _on_ioctl(self, _handler, client):
        request = client.get_request()
        with self._lock:
            if client not in self._clients:
                self._clients.append(client)
            try:
                action = self._requests.get(request)
                if action is None:
                    self._log("%s: ioctl 0x%08x not handled" % (self.devnode, request))
                    result = (-1, errno.ENOTTY)
                elif self._gone and request != abi.REAPURBNDELAY:
                    result = (-1, errno.ENODEV)
                else:
                    result = action(client, client.get_arg())
            except Exception:
                traceback.print_exc(file=sys.stderr)
                result = (-1, errno.EIO)
            client.complete(*result)
            self._update_gate()
        return True

    def _submit(self, client, arg):
        urb = arg.resolve(0, abi.URB_SIZE)
        utype, endpoint, _flags, _buffer, length = abi.parse_urb(urb.retrieve())
        buf = urb.resolve(abi.URB_BUFFER, length) if length > 0 else None
        if utype == abi.URB_TYPE_CONTROL:
            if buf is None or length < abi.SETUP_SIZE:
                return (-1, errno.EINVAL)
            entry = _Urb(client, urb, endpoint, length, buf, abi.SETUP_SIZE)
            status, reply = self._control(buf.retrieve()[:abi.SETUP_SIZE])
            entry.finish(status, reply)
            self._done.append(entry)
            return (0, 0)
        if utype not in (abi.URB_TYPE_BULK, abi.URB_TYPE_INTERRUPT):
            return (-1, errno.EINVAL)
        if endpoint not in self._endpoints:
            return (-1, errno.ENOENT)
        entry = _Urb(client, urb, endpoint, length, buf)
        if entry.endpoint & 0x80:
            status = self._in_fault()
            if status is None:
                self._pending.append(entry)
            else:
                entry.finish(status)
                self._done.append(entry)
            return (0, 0)
        if endpoint in self._halted or self._faults.stall_out > 0:
            if endpoint not in self._halted:
                self._faults.stall_out -= 1
                self._halted.add(endpoint)
            entry.finish(-errno.EPIPE)
        else:
            data = buf.retrieve() if buf is not None else b""
            self._faults.out_sizes.append(length)
            self._on_out(data)
            entry.finish(0, actual=length)
        self._done.append(entry)
        return (0, 0)

    def _in_fault(self):
        """Status for the next IN URB if a fault is due (and counts it), else None."""
        if desc.EP_IN in self._halted:
            return -errno.EPIPE
        if self._faults.stall_in > 0:
            self._faults.stall_in -= 1
            self._halted.add(desc.EP_IN)
            return -errno.EPIPE
        if self._faults.fail_in > 0:
            self._faults.fail_in -= 1
            return self._faults.fail_status
        return None

    def _serve_in(self):
        """Hands waiting module bytes to the oldest IN URBs."""
        while self._pending and self._in:
            urb = self._pending.pop(0)
            take = min(urb.length, len(self._in))
            urb.finish(0, bytes(self._in[:take]))
            del self._in[:take]
            self._done.append(urb)

    def _reap(self, client, arg):
        self._serve_in()
        for index, urb in enumerate(self._done):
            if urb.client is client:
                del self._done[index]
                urb.write_back()
                arg.resolve(0, 8).set_ptr(0, urb.urb)
                return (0, 0)
        return (-1, errno.ENODEV if self._gone else errno.EAGAIN)

    def _discard(self, client, arg):
        addr = struct.unpack_from("<Q", arg.retrieve(), 0)[0]
        for urb in self._pending:
            if urb.client is client and urb.addr == addr:
                self._pending.remove(urb)
                urb.finish(-errno.ENOENT)
                self._done.append(urb)
                return (0, 0)
        return (-1, errno.EINVAL)  # already finished: libusb reaps it as it is

    def _claim(self, client, arg):
        number = abi.u32(arg.resolve(0, 4).retrieve())
        if number != 0:
            return (-1, errno.ENOENT)
        owner = self._claims.get(number)
        if owner is not None and owner is not client and owner.get_connected():
            return (-1, errno.EBUSY)
        self._claims[number] = client
        return (0, 0)

    def _release(self, client, arg):
        number = abi.u32(arg.resolve(0, 4).retrieve())
        if self._claims.get(number) is not client:
            return (-1, errno.EINVAL)
        del self._claims[number]
        self._drop_client(client)  # the kernel kills the interface's URBs on release
        return (0, 0)

    def _clear_halt(self, _client, arg):
        endpoint = abi.u32(arg.resolve(0, 4).retrieve())
        if endpoint not in self._endpoints:
            return (-1, errno.ENOENT)
        self._halted.discard(endpoint)
        return (0, 0)

    def _reset(self, _client, _arg):
        self._halted.clear()
        return (0, 0)

    def _capabilities(self, _client, arg):
        arg.resolve(0, 4).update(0, abi.pack_u32(abi.CAPABILITIES))
        return (0, 0)

    def _connectinfo(self, _client, arg):
        arg.resolve(0, 8).update(0, struct.pack("<IB3x", self.devnum, 0))
        return (0, 0)

    def _control_sync(self, _client, arg):
        ctrl = arg.resolve(0, abi.CTRL_SIZE)
        raw = ctrl.retrieve()
        request_type, _request, _value, _index, length = abi.parse_setup(raw)
        status, reply = self._control(raw[:abi.SETUP_SIZE])
        if status < 0:
            return (-1, -status)
        if reply and request_type & 0x80:
            ctrl.resolve(abi.CTRL_DATA, length).update(0, reply)
        return (len(reply), 0)

    def _control(self, setup):
        """(status, reply) of a control request on endpoint 0; -EPIPE stalls it."""
        request_type, request, value, _index, length = abi.parse_setup(setup)
        if request_type == 0x80 and request == 6:      # GET_DESCRIPTOR
            answer = self._shape.descriptor(value >> 8, value & 0xFF)
            return (-errno.EPIPE, b"") if answer is None else (0, answer[:length])
        if request_type == 0x80 and request == 0:      # GET_STATUS
            return 0, b"\0\0"[:length]
        if request_type == 0x80 and request == 8:      # GET_CONFIGURATION
            return 0, b"\x01"[:length]
        if request_type in (0x00, 0x01, 0x02) and request in (1, 9, 11):
            return 0, b""                              # CLEAR_FEATURE, SET_CONFIG/INTERFACE
        return -errno.EPIPE, b""

    def _drop_client(self, client):
        self._pending = [u for u in self._pending if u.client is not client]
        self._done = [u for u in self._done if u.client is not client]
        for number, owner in list(self._claims.items()):
            if owner is client:
                del self._claims[number]

    def _update_gate(self):
        self._gate.set(bool(self._done) or bool(self._pending and self._in))
