"""Bridges one bench device to a virtual module program over loopback TCP.

The bench starts the program (`--no-pty --quiet` plus the device's own arguments), reads
the port it prints and connects. Bulk OUT data is written to the connection; what the
module sends comes back through `on_bytes` as bulk IN data. A new connection is a new
module session, which is how a reboot looks to the module. A module that starts answering
with another serial number (its live loader) says so on its output ("serial XXXXXXXX");
`serial` keeps the last one, for the device's next arrival.
"""

import os
import re
import select
import signal
import socket
import subprocess
import threading
import time

_LISTENING = re.compile(rb"listening tcp ([0-9.]+):(\d+)")
_SERIAL = re.compile(r"serial ([0-9A-F]{8})")
_START_BOUND_S = 10.0
_STOP_GRACE_S = 3.0


class BridgeError(Exception):
    pass


class ModuleBridge:
    def __init__(self, loop, program, args, name, on_bytes, on_closed, log):
        self._loop = loop
        self._program = program
        self._args = list(args)
        self._name = name
        self._on_bytes = on_bytes     # main thread: bytes from the module
        self._on_closed = on_closed   # main thread: the module ended the session
        self._log = log
        self._child = None
        self._host = None
        self._port = None
        self._sock = None
        self._backlog = bytearray()   # OUT bytes the socket did not take yet
        self._lock = threading.Lock()  # guards _sock and _backlog (OUT runs on umockdev's thread)
        self._output = ""             # the module's output after its last whole line
        self.serial = None            # the serial number the module last said it answers with

    @property
    def address(self):
        return "%s:%d" % (self._host, self._port)

    def start(self):
        """Starts the program and waits (bounded) for its listening line."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
        self._child = subprocess.Popen(
            [self._program, "--no-pty", "--quiet"] + self._args,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=env, close_fds=True)
        out = self._child.stdout
        line = b""
        deadline = time.monotonic() + _START_BOUND_S
        while b"\n" not in line:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([out], [], [], left)[0]:
                raise BridgeError("%s: no listening line from %s" % (self._name, self._program))
            chunk = os.read(out.fileno(), 4096)
            if not chunk:
                raise BridgeError("%s: %s ended (status %s)"
                                  % (self._name, self._program, self._child.wait()))
            line += chunk
        match = _LISTENING.search(line)
        if not match:
            raise BridgeError("%s: unexpected output %r" % (self._name, line))
        self._host = match.group(1).decode()
        self._port = int(match.group(2))
        self._loop.watch(out, self._forward_output)
        self.connect()

    def connect(self):
        """Opens a new session with the module (closing any old one)."""
        self.disconnect()
        sock = socket.create_connection((self._host, self._port), timeout=_START_BOUND_S)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.setblocking(False)
        with self._lock:
            self._sock = sock
        self._loop.watch(sock, self._readable)

    def disconnect(self):
        with self._lock:
            sock, self._sock = self._sock, None
            self._backlog.clear()
        if sock is not None:
            self._loop.unwatch(sock)
            sock.close()

    def send(self, data):
        """Any thread: queues OUT bytes for the module, writing at once when it can."""
        with self._lock:
            if self._sock is None:
                return
            if not self._backlog:
                try:
                    sent = self._sock.send(data)
                except (BlockingIOError, InterruptedError):
                    sent = 0
                except OSError:
                    return  # the reader notices the closed session
                data = data[sent:]
                if not data:
                    return
            self._backlog += data
            sock = self._sock
        self._loop.call_soon_threadsafe(lambda: self._watch_writes(sock))

    def stop(self):
        """Ends the session and the program (by its pid), waiting for it to exit."""
        self.disconnect()
        child, self._child = self._child, None
        if child is None:
            return
        self._loop.unwatch(child.stdout)
        if child.poll() is None:
            os.kill(child.pid, signal.SIGTERM)
            try:
                child.wait(_STOP_GRACE_S)
            except subprocess.TimeoutExpired:
                os.kill(child.pid, signal.SIGKILL)
                child.wait()
        child.stdout.close()

    def _watch_writes(self, sock):
        with self._lock:
            if sock is self._sock and self._backlog:
                self._loop.watch(sock, self._readable, self._writable)

    def _writable(self):
        with self._lock:
            sock = self._sock
            if sock is None:
                return
            try:
                sent = sock.send(self._backlog)
                del self._backlog[:sent]
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                self._backlog.clear()
            if not self._backlog:
                self._loop.watch(sock, self._readable)

    def _readable(self):
        sock = self._sock
        if sock is None:
            return
        try:
            data = sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if data:
            self._on_bytes(data)
            return
        self.disconnect()
        self._log("%s: the module closed its session" % self._name)
        self._on_closed()

    def _forward_output(self):
        child = self._child
        if child is None:
            return
        data = os.read(child.stdout.fileno(), 4096)
        if not data:
            self._loop.unwatch(child.stdout)
            return
        lines = (self._output + data.decode(errors="replace")).split("\n")
        self._output = lines.pop()
        for line in lines:
            self._log("%s: module: %s" % (self._name, line))
            match = _SERIAL.fullmatch(line.strip())
            if match:
                self.serial = match.group(1)
