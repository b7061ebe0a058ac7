"""The boot ROM's view of the chip: RAM regions it writes files into and reads back, and the
fuse controller's shadow registers (CFG0 and CFG1 make the chip's fingerprint)."""

OCOTP_BASE = 0x401F4000
CFG0 = OCOTP_BASE + 0x410
CFG1 = OCOTP_BASE + 0x420

# FlexRAM as the RT1050 comes out of reset: 128 KiB ITCM, 128 KiB DTCM, 256 KiB OCRAM.
DEFAULT_REGIONS = ((0x00000000, 128 * 1024), (0x20000000, 128 * 1024), (0x20200000, 256 * 1024))


class Memory:
    def __init__(self, regions=DEFAULT_REGIONS, cfg0=0, cfg1=0):
        self._regions = [(start, bytearray(size)) for start, size in regions]
        self.fuses = {CFG0: cfg0, CFG1: cfg1}

    def _region(self, address, length):
        for start, data in self._regions:
            if start <= address and address + length <= start + len(data):
                return start, data
        return None, None

    def writable(self, address, length):
        """True when [address, address + length) lies inside one RAM region."""
        return self._region(address, max(length, 1))[1] is not None

    def write(self, address, data):
        start, region = self._region(address, max(len(data), 1))
        if region is None:
            return False
        region[address - start:address - start + len(data)] = data
        return True

    def read(self, address, length):
        """length bytes from address: RAM, fuse words (little-endian), zeros elsewhere."""
        start, region = self._region(address, max(length, 1))
        if region is not None:
            return bytes(region[address - start:address - start + length])
        out = bytearray(length)
        for offset in range(0, length, 4):
            word = self.fuses.get(address + offset)
            if word is not None:
                out[offset:offset + 4] = word.to_bytes(4, "little")[:length - offset]
        return bytes(out)
