"""Command line of the USB bench."""

import os
import re
import shlex

import imx_sdp_path  # noqa: F401 (the simulator's settings below)
import sdp_config
import sdp_control


def _indent(text, columns):
    return "".join(" " * columns + line if line.strip() else line
                   for line in text.splitlines(True))


HELP = """\
Usage: usb_bench.py [options]

Plays USB devices for an unmodified program that uses libusb-1.0, with no hardware: the
devices live in a umockdev testbed, and each module is bridged to a virtual module
program (bulk OUT bytes go to its TCP session, what it sends is bulk IN data).
Run the program under test with
  LD_PRELOAD=libumockdev-preload.so.0 UMOCKDEV_DIR=<the testbed printed below>
The bench runs itself under the same preload (for hotplug events). Run it with
/usr/bin/python3 (it needs python3-gi and gir1.2-umockdev-1.0).

When ready it prints, one line each, then "ready":
  umockdev-dir DIR                 the testbed (UMOCKDEV_DIR of the program under test)
  control 127.0.0.1:PORT           its control port (line commands, below)
  device NAME bus B dev D vid 0xV pid 0xP mps N serial TEXT|- port 1-N [module 127.0.0.1:PORT]
         [hidraw /dev/hidrawN]
It removes its testbed and stops its virtual modules on SIGTERM, SIGINT, the command
"quit", when the process that started it ends, or (with --exit-on-eof) at the end of
standard input.

Options:
  --vendor VID           the module family's USB vendor id (default 0xFFFE)
  --module SPEC          a module, bridged to a virtual module of its own, started with
                         --no-pty --quiet --model M (--serial SERIAL when it is hex) and
                         the args below (repeatable). SPEC is SERIAL[,key=value...], keys
                           model=N     model code, the pid's low 8 bits (default 0x13)
                           pid=N       the whole product id (default: the model code)
                           mps=N       max packet size of both bulk endpoints (default 512;
                                       64 makes a full-speed device, 0 is a fault case)
                           on-close=stay|leave|reboot
                                       when the virtual module ends its session by itself:
                                       open a new one (stay, default; as reboot while the
                                       module refuses it), leave the bus (after the
                                       program has read what it sent, at most 1 s), or
                                       leave and come back with a new device number
                           back-ms=N   reboot: time off the bus (default 200; longer
                                       while the module refuses a session, up to 10 s)
                           args=...    extra virtual module arguments, the rest of SPEC
                                       (shell words), e.g. args=--address 6 --delay-ms 5
  --device SPEC          a device with no module behind it (repeatable), e.g. a foreign
                         one; SPEC is key=value,... with keys vid (default: --vendor),
                         pid (default 0x0001), serial (default none), mps, product,
                         manufacturer, class=CC/SS/PP (hex, default ff/00/00)
  --hid-sdp SPEC         an i.MX RT1050 boot ROM in serial download mode as a USB HID
                         device (repeatable): a hidraw node that hidapi finds and opens,
                         taking command reports 1 (17 bytes) and data reports 2 (up to 1025),
                         answering with reports 3 (5 bytes) and 4 (65 bytes), served by the
                         simulator core of lab/imx_sdp. SPEC is [VID:PID][,key=value...]
                         (default 0x1fc9:0x0130), keys serial, product, manufacturer and the
                         ROM's settings:
""" + _indent(sdp_config.KEYS_HELP, 2) + """\
                         and the chain to the loader the program starts (the "live loader"):
                           then=SERIAL when the program jumps to a loader it wrote (a valid
                                       image vector table; not with after-jump=rom),
                                       the HID device leaves the bus
                                       (once the program has read the jump's answer, at
                                       most 1 s) and, then-ms later, a module device with
                                       this serial number (hex; empty: BCDBFBEE) arrives,
                                       vendor --vendor, bridged to a virtual module started
                                       at once with --loader-running (it takes firmware
                                       pieces without INIT and LOAD) and the args below;
                                       its device line says "bus - dev -" until then
                           then-ms=N   time between leaving and arriving (default 100)
                           model=N, pid=N, mps=N, on-close=stay|leave|reboot, back-ms=N,
                           args=...    the loader device's, as for --module (args= last)
                         What the program wrote and where it jumped stay readable with
                         "sdp NAME memory" and "sdp NAME events" after the device left.
  --virtual-module PATH  the virtual module program (default build/lab/virtual_module)
  --shell                for a person: also print the two export lines to source
                         before running a program by hand (and write them to a file)
  --exit-on-eof          stop at the end of standard input
  --tmpdir DIR           parent of the bench's own temporary folder (default $TMPDIR)
  --verbose              log ioctls left unanswered and module output to stderr
  --help                 this text

Control commands (one line each, answered by one line "ok ..." or "error ..."); NAME is a
device's serial text or its port (1-N):
  devices                   ok NAME=BUS/DEV ... (NAME=- while off the bus)
  device NAME               ok with the device line's fields
  unplug NAME               leave the bus now: waiting URBs end with -ESHUTDOWN, the
                            program's later ioctls fail with ENODEV; module session ends
  plug NAME                 come back with a new device number and a new module session
  replug NAME [MS]          unplug, and plug again after MS ms (default 0)
  fail-in NAME N [ERR]      the next N bulk IN URBs (waiting ones first) end with ERR:
                            EPROTO (default), EILSEQ, ETIME (libusb: LIBUSB_ERROR_IO),
                            EOVERFLOW, EPIPE, ENODEV
  stall-in NAME N           the bulk IN endpoint stalls N times: the next URB ends with
                            -EPIPE and halts it; later ones too until CLEAR_HALT
  stall-out NAME N          the same for the bulk OUT endpoint
  out-sizes NAME            ok L1 L2 ...: buffer length of each bulk OUT URB accepted
  clear NAME                forgets the OUT record
  urbs NAME                 ok in N clients M: IN URBs waiting, clients with the node open
  sdp NAME COMMAND ...      a HID boot ROM's own commands:
""" + _indent(sdp_control.HELP, 2) + """\
  quit                      stop the bench
  help                      the list of commands
"""


LIVE_LOADER_SERIAL = "BCDBFBEE"  # the serial number the family's live loader reports
LOADER_KEYS = ("model", "pid", "mps", "on-close", "back-ms", "args")


class OptionError(Exception):
    pass


class DeviceSpec:
    def __init__(self):
        self.vid = None        # None: the family vendor id
        self.pid = None
        self.model = 0x13
        self.serial = None
        self.mps = 512
        self.product = "virtual module"
        self.manufacturer = "Kestrelon"
        self.iface = (0xFF, 0x88, 0x10)
        self.bridged = False
        self.args = []
        self.on_close = "stay"
        self.back_ms = 200
        self.rom = None        # sdp_config.RomConfig of a HID boot ROM
        self.then = None       # DeviceSpec of the loader device a HID boot ROM's jump brings
        self.then_ms = 100     # time from the HID device leaving to the loader arriving


class Options:
    def __init__(self):
        self.vendor = 0xFFFE
        self.devices = []
        self.virtual_module = os.path.normpath(os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "lab",
            "virtual_module"))
        self.shell = False
        self.exit_on_eof = False
        self.tmpdir = os.environ.get("TMPDIR") or "/tmp"
        self.verbose = False
        self.help = False


def _number(text, limit, what):
    try:
        value = int(text, 0)
    except ValueError:
        raise OptionError("%s: not a number: %r" % (what, text))
    if not 0 <= value <= limit:
        raise OptionError("%s: out of range: %s" % (what, text))
    return value


def _pairs(text):
    """key=value pairs separated by commas; args= takes the rest of the text."""
    pairs = []
    while text:
        if text.startswith("args="):
            pairs.append(("args", text[5:]))
            break
        item, _, text = text.partition(",")
        key, sep, value = item.partition("=")
        if not sep:
            raise OptionError("expected key=value, got %r" % item)
        pairs.append((key.strip(), value))
    return pairs


def _apply(spec, key, value):
    if key == "vid":
        spec.vid = _number(value, 0xFFFF, key)
    elif key == "pid":
        spec.pid = _number(value, 0xFFFF, key)
    elif key == "model":
        spec.model = _number(value, 0xFF, key)
    elif key == "mps":
        spec.mps = _number(value, 1024, key)
    elif key == "serial":
        spec.serial = value
    elif key == "product":
        spec.product = value
    elif key == "manufacturer":
        spec.manufacturer = value
    elif key == "class":
        parts = value.split("/")
        if len(parts) != 3:
            raise OptionError("class: expected CC/SS/PP")
        spec.iface = tuple(_number("0x" + p, 0xFF, key) for p in parts)
    elif key == "on-close" and spec.bridged:
        if value not in ("stay", "leave", "reboot"):
            raise OptionError("on-close: stay, leave or reboot")
        spec.on_close = value
    elif key == "back-ms" and spec.bridged:
        spec.back_ms = _number(value, 600000, key)
    elif key == "args" and spec.bridged:
        spec.args = shlex.split(value)
    else:
        raise OptionError("unknown key %r" % key)


def _hid_sdp(text):
    spec = DeviceSpec()
    spec.vid, spec.pid = 0x1FC9, 0x0130
    spec.manufacturer = "lab"
    spec.product = "serial download ROM"
    spec.mps = 64
    spec.rom = sdp_config.RomConfig()
    first, _, rest = text.partition(",")
    if ":" in first and "=" not in first:
        vid, _, pid = first.partition(":")
        spec.vid = _number(vid, 0xFFFF, "vid")
        spec.pid = _number(pid, 0xFFFF, "pid")
    else:
        rest = text
    loader = DeviceSpec()
    loader.bridged = True
    loader_keys = []
    for key, value in _pairs(rest):
        if key in ("serial", "product", "manufacturer"):
            _apply(spec, key, value)
        elif key == "then":
            loader.serial = value or LIVE_LOADER_SERIAL
            if not re.fullmatch("[0-9A-Fa-f]{1,8}", loader.serial):
                raise OptionError("--hid-sdp: then: a hexadecimal serial number")
        elif key == "then-ms":
            loader_keys.append(key)
            spec.then_ms = _number(value, 600000, key)
        elif key in LOADER_KEYS:
            loader_keys.append(key)
            _apply(loader, key, value)
        else:
            try:
                spec.rom.apply(key, value)
            except sdp_config.ConfigError as e:
                raise OptionError("--hid-sdp: %s" % e)
    if loader.serial is not None:
        loader.args = ["--loader-running"] + loader.args
        spec.then = loader
    elif loader_keys:
        raise OptionError("--hid-sdp: %s without then=SERIAL" % ", ".join(loader_keys))
    return spec


def _module(text):
    spec = DeviceSpec()
    spec.bridged = True
    serial, _, rest = text.partition(",")
    if not serial:
        raise OptionError("--module needs a serial number")
    spec.serial = serial
    for key, value in _pairs(rest):
        _apply(spec, key, value)
    return spec


def _device(text):
    spec = DeviceSpec()
    spec.pid = 0x0001
    spec.iface = (0xFF, 0x00, 0x00)
    spec.manufacturer = "lab"
    spec.product = "other device"
    for key, value in _pairs(text):
        _apply(spec, key, value)
    return spec


def parse(argv):
    options = Options()
    args = list(argv)
    while args:
        arg = args.pop(0)
        name, eq, inline = arg.partition("=")
        takes_value = name in ("--vendor", "--module", "--device", "--hid-sdp",
                               "--virtual-module", "--tmpdir")
        if takes_value:
            if eq:
                value = inline
            elif args:
                value = args.pop(0)
            else:
                raise OptionError("%s needs a value" % name)
        if arg in ("--help", "-h"):
            options.help = True
        elif name == "--vendor":
            options.vendor = _number(value, 0xFFFF, name)
        elif name == "--module":
            options.devices.append(_module(value))
        elif name == "--device":
            options.devices.append(_device(value))
        elif name == "--hid-sdp":
            options.devices.append(_hid_sdp(value))
        elif name == "--virtual-module":
            options.virtual_module = value
        elif name == "--tmpdir":
            options.tmpdir = value
        elif arg == "--shell":
            options.shell = True
        elif arg == "--exit-on-eof":
            options.exit_on_eof = True
        elif arg == "--verbose":
            options.verbose = True
        else:
            raise OptionError("unknown option %r (try --help)" % arg)
    for spec in options.devices + [d.then for d in options.devices if d.then is not None]:
        if spec.vid is None:
            spec.vid = options.vendor
        if spec.pid is None:
            spec.pid = spec.model
    return options
