#!/usr/bin/python3
"""usb_bench: USB modules without hardware for programs that use libusb-1.0, and the i.MX boot
ROM as a HID device for hidapi (see --help)."""

import os
import shutil
import signal
import sys
import tempfile
import threading
import traceback

import options as opts

PRELOAD = "libumockdev-preload.so.0"
_PARENT_CHECK_S = 0.5


def _log_to_stderr(verbose):
    def log(message):
        if verbose:
            sys.stderr.write("usb_bench: %s\n" % message)
            sys.stderr.flush()
    return log


def main(argv):
    try:
        options = opts.parse(argv)
    except opts.OptionError as e:
        sys.stderr.write("usb_bench: %s\n" % e)
        return 2
    if options.help:
        sys.stdout.write(opts.HELP)
        return 0
    if "libumockdev-preload" not in os.environ.get("LD_PRELOAD", ""):
        # Hotplug events reach the program under test only when the bench sends them from
        # under the preload too (what umockdev-wrapper does): start again under it.
        env = dict(os.environ)
        env["LD_PRELOAD"] = (PRELOAD + " " + env.get("LD_PRELOAD", "")).strip()
        os.execve(sys.executable, [sys.executable, os.path.abspath(__file__)] + argv, env)

    # Each run gets its own folder; the testbed is made inside it (umockdev uses TMPDIR,
    # which GLib reads once, so it is set before GLib is loaded).
    workdir = tempfile.mkdtemp(prefix="kxusbbench.", dir=options.tmpdir)
    os.environ["TMPDIR"] = workdir
    try:
        status = _run(options, workdir)
    except Exception:
        traceback.print_exc()
        status = 1
    shutil.rmtree(workdir, ignore_errors=True)
    return status


def _run(options, workdir):
    try:
        import gi
        gi.require_version("UMockdev", "1.0")
        from gi.repository import UMockdev
    except (ImportError, ValueError) as e:
        sys.stderr.write("usb_bench: umockdev for Python is missing (%s); install "
                         "python3-gi and gir1.2-umockdev-1.0 and run with /usr/bin/python3\n"
                         % e)
        return 3
    from bridge import BridgeError
    from bus import Bus, BusError
    from control import ControlServer
    from eventloop import EventLoop

    log = _log_to_stderr(options.verbose)
    loop = EventLoop()

    def stop(_signum, _frame):
        loop.stop()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.set_wakeup_fd(loop.wake_fd)
    lock = threading.RLock()
    testbed = UMockdev.Testbed.new()
    root = testbed.get_root_dir()
    bus = Bus(testbed, loop, lock, options, log)
    control = None
    try:
        for spec in options.devices:
            bus.add(spec)
        control = ControlServer(loop, bus, lock, loop.stop)
        # A bench whose starter has gone (a test killed on its time-out) stops by itself.
        parent = os.getppid()

        def watch_parent():
            if os.getppid() != parent:
                loop.stop()
            else:
                loop.call_later(_PARENT_CHECK_S, watch_parent)
        loop.call_later(_PARENT_CHECK_S, watch_parent)
        if options.exit_on_eof:
            def stdin_readable():
                if not os.read(sys.stdin.fileno(), 4096):
                    loop.stop()
            loop.watch(sys.stdin, stdin_readable)

        lines = ["umockdev-dir " + root, "control 127.0.0.1:%d" % control.port]
        lines += [device.line() for device in bus.devices]
        if options.shell:
            exports = ["export LD_PRELOAD=" + PRELOAD, "export UMOCKDEV_DIR=" + root]
            env_file = os.path.join(workdir, "env")
            with open(env_file, "w") as f:
                f.write("\n".join(exports) + "\n")
            lines += exports + ["# or: source " + env_file + "   (Ctrl-C stops the bench)"]
        lines.append("ready")
        sys.stdout.write("\n".join(lines) + "\n")
        sys.stdout.flush()
        loop.run()
        return 0
    except (BridgeError, BusError, OSError) as e:
        sys.stderr.write("usb_bench: %s\n" % e)
        return 1
    finally:
        signal.set_wakeup_fd(-1)
        if control is not None:
            control.close()
        bus.shutdown()
        testbed.clear()
        loop.close()


if __name__ == "__main__":
    code = main(sys.argv[1:])
    sys.stdout.flush()
    sys.stderr.flush()
    # The testbed object would try to remove its (already removed) folder when the
    # interpreter finalizes it, and umockdev aborts on that: leave without finalizing.
    os._exit(code)
