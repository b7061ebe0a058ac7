"""Control commands of a simulated boot ROM: one line in, one answer line out ("ok ..." or
"error ..."). The pseudo-terminal program serves them on its control port; the USB bench
passes them on as "sdp NAME COMMAND ...".
"""

import sdp_config

HELP = """\
  memory ADDR LEN         ok HEX: LEN bytes (at most 1 MiB) of memory from ADDR
  events                  ok EVENT...: what happened so far, oldest first, for example
                          error-status read:0x401f4410:4 write:0x20000400:2500:0x88888888
                          write-refused:0x20200000:1024 jump:0x20000400:0x20000421
  clear                   forgets the events
  state                   ok command|data N|jumped
  set KEY VALUE           changes a setting (the keys above), for example set fault silent
"""

_MAX_READ = 1 << 20


def _number(text):
    return int(text, 0)


def execute(rom, words):
    """Runs one command given as words; its answer line."""
    if not words:
        return "error empty command"
    name, args = words[0], words[1:]
    try:
        if name == "memory" and len(args) == 2:
            address, length = _number(args[0]), _number(args[1])
            if not 0 <= length <= _MAX_READ or not 0 <= address <= 0xFFFFFFFF:
                return "error memory: out of range"
            return "ok " + rom.memory.read(address, length).hex()
        if name == "events" and not args:
            return " ".join(["ok"] + rom.events)
        if name == "clear" and not args:
            rom.events.clear()
            return "ok"
        if name == "state" and not args:
            return "ok %s" % rom.state + (" %d" % rom.expecting() if rom.expecting() else "")
        if name == "set" and len(args) == 2:
            rom.apply(args[0], args[1])
            return "ok"
    except ValueError as e:
        return "error %s" % e
    except sdp_config.ConfigError as e:
        return "error %s" % e
    return "error unknown command or arguments: %s (memory, events, clear, state, set)" % name
