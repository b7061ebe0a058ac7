#!/usr/bin/env python3
"""imx_sdp: an i.MX RT1050 boot ROM speaking the serial download protocol on a
pseudo-terminal, for tests and for trying the tool without hardware (see --help)."""

import os
import signal
import socket
import sys

import sdp_config
import sdp_control
import sdp_rom
import sdp_serial
from sdp_loop import Loop

HELP = """\
Usage: imx_sdp.py [options]

Plays an i.MX RT1050 boot ROM in serial download mode on a pseudo-terminal: it takes
commands (read register, write register, write file, write DCD, error status, skip DCD
header, jump address) and the association request, writes files into its RAM, answers with
its security mode and status words, reads its fuses, and jumps to an image vector table.

When ready it prints, one line each:
  pty PATH                   the serial port to open (the slave of the pseudo-terminal)
  control 127.0.0.1:PORT     its control port (line commands, below)
  ready
and then "event TEXT" for each thing that happens (see the control command events). It stops
on SIGTERM, SIGINT, the control command "quit", or when the process that started it ends.

Options:
  --no-pace                  take and send bytes as fast as they come (default: at the line
                             rate the client set, 10 bit times per byte)
  --quiet                    no event lines
  --KEY VALUE                a setting of the ROM, keys:
""" + sdp_config.KEYS_HELP + """\
  --help                     this text

Control commands (one line each on the control port, answered by one line):
""" + sdp_control.HELP + """\
  quit                       stop
"""

_PARENT_CHECK_S = 0.5
_MAX_LINE = 4096


class OptionError(Exception):
    pass


def parse(argv):
    config = sdp_config.RomConfig()
    options = {"pace": True, "quiet": False, "help": False, "config": config}
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg in ("--help", "-h"):
            options["help"] = True
        elif arg == "--no-pace":
            options["pace"] = False
        elif arg == "--pace":
            options["pace"] = True
        elif arg == "--quiet":
            options["quiet"] = True
        elif arg.startswith("--") and arg[2:].partition("=")[0] in sdp_config.RomConfig.KEYS:
            key, eq, value = arg[2:].partition("=")
            if not eq:
                if not args:
                    raise OptionError("%s needs a value" % arg)
                value = args.pop(0)
            try:
                config.apply(key, value)
            except sdp_config.ConfigError as e:
                raise OptionError(str(e))
        else:
            raise OptionError("unknown option %r (try --help)" % arg)
    return options


class ControlServer:
    def __init__(self, loop, rom, on_quit):
        self._loop = loop
        self._rom = rom
        self._on_quit = on_quit
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(4)
        self._loop.watch(self._listener.fileno(), self._accept)
        self._sessions = {}

    @property
    def port(self):
        return self._listener.getsockname()[1]

    def _accept(self):
        conn, _ = self._listener.accept()
        self._sessions[conn.fileno()] = (conn, bytearray())
        self._loop.watch(conn.fileno(), lambda: self._readable(conn))

    def _readable(self, conn):
        try:
            data = conn.recv(4096)
        except OSError:
            data = b""
        fd = conn.fileno()
        if not data:
            self._loop.unwatch(fd)
            self._sessions.pop(fd, None)
            conn.close()
            return
        buf = self._sessions[fd][1]
        buf += data
        while b"\n" in buf:
            line, _, rest = bytes(buf).partition(b"\n")
            buf[:] = rest
            words = line.decode(errors="replace").split()
            if words == ["quit"]:
                answer = "ok"
                self._on_quit()
            else:
                answer = sdp_control.execute(self._rom, words)
            conn.sendall((answer + "\n").encode())
        if len(buf) > _MAX_LINE:
            buf.clear()


def main(argv):
    try:
        options = parse(argv)
    except OptionError as e:
        sys.stderr.write("imx_sdp: %s\n" % e)
        return 2
    if options["help"]:
        sys.stdout.write(HELP)
        return 0
    loop = Loop()
    port = sdp_serial.SerialPort(options["pace"])
    quiet = options["quiet"]

    def event(text):
        if not quiet:
            sys.stdout.write("event %s\n" % text)
            sys.stdout.flush()

    link = None
    rom = sdp_rom.BootRom(options["config"], lambda parts: link.answer(parts), event)
    link = sdp_serial.SerialLink(rom, port, loop)
    loop.watch(port.master, link.readable)
    control = ControlServer(loop, rom, loop.stop)
    signal.signal(signal.SIGTERM, lambda *_: loop.stop())
    signal.signal(signal.SIGINT, lambda *_: loop.stop())
    parent = os.getppid()

    def watch_parent():
        if os.getppid() != parent:
            loop.stop()
        else:
            loop.call_later(_PARENT_CHECK_S, watch_parent)
    loop.call_later(_PARENT_CHECK_S, watch_parent)

    sys.stdout.write("pty %s\ncontrol 127.0.0.1:%d\nready\n" % (port.path, control.port))
    sys.stdout.flush()
    try:
        loop.run()
    finally:
        port.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
