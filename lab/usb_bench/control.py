"""The bench's control port: line commands from tests on 127.0.0.1, one answer line each."""

import socket

import imx_sdp_path  # noqa: F401 (a HID boot ROM's own commands)
import sdp_control
import usbfs_abi as abi
from bus import BUS_NUMBER, BusError

_MAX_LINE = 4096


class CommandError(Exception):
    pass


class ControlServer:
    def __init__(self, loop, bus, lock, on_quit):
        self._loop = loop
        self._bus = bus
        self._lock = lock
        self._on_quit = on_quit
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self._listener.setblocking(False)
        self._loop.watch(self._listener, self._accept)
        self._sessions = {}
        # name: (least arguments, most arguments, action); a first argument names a device.
        self._commands = {
            "devices": (0, 0, self._devices),
            "device": (1, 1, lambda d: d.line().split(" ", 2)[2]),
            "unplug": (1, 1, self._bus.unplug),
            "plug": (1, 1, self._bus.plug),
            "replug": (1, 2, self._replug),
            "fail-in": (2, 3, self._fail_in),
            "stall-in": (2, 2, lambda d, n: self._count(d, "stall_in", n)),
            "stall-out": (2, 2, lambda d, n: self._count(d, "stall_out", n)),
            "out-sizes": (1, 1, self._out_sizes),
            "clear": (1, 1, self._clear),
            "urbs": (1, 1, self._urbs),
            "sdp": (2, 4, self._sdp),
            "quit": (0, 0, self._quit),
            "help": (0, 0, lambda: " ".join(sorted(self._commands))),
        }

    @property
    def port(self):
        return self._listener.getsockname()[1]

    def close(self):
        for conn in list(self._sessions):
            self._end(conn)
        self._loop.unwatch(self._listener)
        self._listener.close()

    def _accept(self):
        try:
            conn, _ = self._listener.accept()
        except BlockingIOError:
            return
        conn.setblocking(False)
        self._sessions[conn] = bytearray()
        self._loop.watch(conn, lambda: self._readable(conn))

    def _end(self, conn):
        self._loop.unwatch(conn)
        self._sessions.pop(conn, None)
        conn.close()

    def _readable(self, conn):
        try:
            data = conn.recv(4096)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self._end(conn)
            return
        buf = self._sessions[conn]
        buf += data
        while b"\n" in buf:
            line, _, rest = bytes(buf).partition(b"\n")
            buf[:] = rest
            answer = self.execute(line.decode(errors="replace").strip())
            try:
                conn.setblocking(True)
                conn.settimeout(5)
                conn.sendall((answer + "\n").encode())
                conn.setblocking(False)
            except OSError:
                self._end(conn)
                return
        if len(buf) > _MAX_LINE:
            self._end(conn)

    def execute(self, line):
        """Runs one command; its answer line."""
        words = line.split()
        if not words:
            return "error empty command"
        entry = self._commands.get(words[0])
        if entry is None:
            return "error unknown command %s (try help)" % words[0]
        least, most, action = entry
        args = words[1:]
        if not least <= len(args) <= most:
            return "error %s takes %s argument(s)" % (
                words[0], least if least == most else "%d to %d" % (least, most))
        try:
            if least:
                args[0] = self._bus.find(args[0])
            result = action(*args)
        except (BusError, CommandError) as e:
            return "error %s" % e
        return "ok" if result is None or result == "" else "ok %s" % result

    def _devices(self):
        return " ".join("%s=%s" % (d.name, "%d/%d" % (BUS_NUMBER, d.node.devnum)
                                   if d.node is not None else "-")
                        for d in self._bus.devices)

    def _replug(self, device, delay="0"):
        self._bus.replug(device, _count_arg(delay))

    def _fail_in(self, device, count, error="EPROTO"):
        if error not in abi.URB_ERRORS:
            raise CommandError("unknown error %s" % error)
        with self._lock:
            device.faults.fail_status = abi.URB_ERRORS[error]
            device.faults.fail_in = _count_arg(count)
            if device.node is not None:
                device.node.fail_pending_in()

    def _count(self, device, field, count):
        with self._lock:
            setattr(device.faults, field, _count_arg(count))
            if device.node is not None and field == "stall_in":
                device.node.fail_pending_in()

    def _out_sizes(self, device):
        with self._lock:
            return " ".join(str(n) for n in device.faults.out_sizes)

    def _clear(self, device):
        with self._lock:
            device.faults.out_sizes.clear()

    def _urbs(self, device):
        with self._lock:
            node = device.node
            return "in %d clients %d" % ((node.pending_in(), node.clients())
                                         if node is not None else (0, 0))

    def _sdp(self, device, *words):
        if device.rom is None:
            raise CommandError("%s is no boot ROM" % device.name)
        with self._lock:
            answer = sdp_control.execute(device.rom, list(words))
        if answer.startswith("error"):
            raise CommandError(answer[len("error "):])
        return answer[len("ok "):] if answer.startswith("ok ") else ""

    def _quit(self):
        self._on_quit()


def _count_arg(text):
    try:
        value = int(text, 0)
    except ValueError:
        raise CommandError("not a number: %s" % text)
    if value < 0:
        raise CommandError("negative: %s" % text)
    return value
