"""Settings of a simulated boot ROM, shared by the pseudo-terminal program (--KEY VALUE) and
the USB bench's HID devices (KEY=VALUE): what it answers, and the faults it plays."""

import sdp_memory

SECURITY_OPEN = 0x56787856    # security mode of a chip whose fuses allow any image
SECURITY_CLOSED = 0x12343412  # security mode of a chip that boots signed images only

FAULTS = ("none", "silent", "early-answer", "short-read", "chatter", "deaf")

KEYS_HELP = """\
  hab open|closed         security mode the ROM reports (default open: 0x56787856)
  cfg0 N, cfg1 N          fuse words CFG0 (0x401F4410) and CFG1 (0x401F4420), the chip's
                          fingerprint (defaults 0x1A2B3C4D, 0x5E6F7081)
  error-status N          the answer to the error-status command (default 0xF0F0F0F0)
  final-status N          status after a file has been written (default 0x88888888)
  ram START:SIZE[+...]    RAM regions files may be written to (default: 128 KiB at 0,
                          128 KiB at 0x20000000, 256 KiB at 0x20200000)
  after-jump silent|banner|rom
                          after a jump to a valid image vector table the loader runs and
                          the ROM answers no more (silent, default); banner: the loader
                          also prints "loader running from 0xENTRY" on a serial line (what
                          imx_uart waits for after its jump); rom: the ROM stays
  delay N                 every answer comes N ms late (default 0)
  fault NAME[:N]          none (default); silent: never answers (still takes the bytes);
                          early-answer[:N]: answers a write file after N data bytes (default
                          1024) with the security mode and 0x33333333, takes the rest of the
                          file and drops it; short-read: answers read register with the
                          security mode only; chatter: never answers, sends noise instead
                          (serial: 64 bytes every millisecond, HID: report 3 after report 3);
                          deaf: takes no more bytes once a file's data begins (serial: the
                          line fills up and the writer stalls; HID: the reports are dropped)
"""


class ConfigError(Exception):
    pass


def _number(text, what, limit=0xFFFFFFFF):
    try:
        value = int(text, 0)
    except ValueError:
        raise ConfigError("%s: not a number: %r" % (what, text))
    if not 0 <= value <= limit:
        raise ConfigError("%s: out of range: %s" % (what, text))
    return value


class RomConfig:
    def __init__(self):
        self.security = SECURITY_OPEN
        self.cfg0 = 0x1A2B3C4D
        self.cfg1 = 0x5E6F7081
        self.error_status = 0xF0F0F0F0
        self.final_status = 0x88888888
        self.regions = sdp_memory.DEFAULT_REGIONS
        self.after_jump = "silent"
        self.delay_ms = 0
        self.fault = "none"
        self.fault_arg = 0

    KEYS = ("hab", "cfg0", "cfg1", "error-status", "final-status", "ram", "after-jump", "delay",
            "fault")

    def apply(self, key, value):
        if key == "hab":
            if value not in ("open", "closed"):
                raise ConfigError("hab: open or closed")
            self.security = SECURITY_OPEN if value == "open" else SECURITY_CLOSED
        elif key in ("cfg0", "cfg1"):
            setattr(self, key, _number(value, key))
        elif key == "error-status":
            self.error_status = _number(value, key)
        elif key == "final-status":
            self.final_status = _number(value, key)
        elif key == "ram":
            self.regions = tuple(self._region(part) for part in value.split("+"))
        elif key == "after-jump":
            if value not in ("silent", "banner", "rom"):
                raise ConfigError("after-jump: silent, banner or rom")
            self.after_jump = value
        elif key == "delay":
            self.delay_ms = _number(value, key, 60000)
        elif key == "fault":
            name, _, arg = value.partition(":")
            if name not in FAULTS:
                raise ConfigError("fault: one of %s" % ", ".join(FAULTS))
            self.fault = name
            self.fault_arg = _number(arg, "fault argument") if arg else (
                1024 if name == "early-answer" else 0)
        else:
            raise ConfigError("unknown key %r" % key)

    @staticmethod
    def _region(text):
        start, sep, size = text.partition(":")
        if not sep:
            raise ConfigError("ram: START:SIZE, got %r" % text)
        return (_number(start, "ram start"), _number(size, "ram size", 64 << 20))
