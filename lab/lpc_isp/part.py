"""What an LPC17xx part looks like to its boot loader: identification, flash sectors, RAM.

Flash starts at 0 with 4 KiB sectors up to 64 KiB, then 32 KiB sectors (512 KiB: sectors
0-15 and 16-29). The local SRAM starts at 0x10000000, the AHB SRAM at 0x2007C000.
"""

SMALL_SECTOR = 4 * 1024
LARGE_SECTOR = 32 * 1024
SMALL_AREA = 64 * 1024
LOCAL_RAM = 0x10000000
AHB_RAM = 0x2007C000
AHB_RAM_SIZE = 32 * 1024


class Part:
    def __init__(self, part_id, flash_kib, ram_kib, serial, boot_version):
        size = flash_kib * 1024
        if size <= 0 or size > 512 * 1024:
            raise ValueError("flash size %d KiB is not an LPC17xx size" % flash_kib)
        if (size <= SMALL_AREA and size % SMALL_SECTOR) or \
                (size > SMALL_AREA and (size - SMALL_AREA) % LARGE_SECTOR):
            raise ValueError("flash size %d KiB does not end on a sector boundary" % flash_kib)
        self.part_id = part_id
        self.serial = serial  # four 32-bit words, in the order the chip sends them
        self.boot_version = boot_version  # (major, minor)
        self.flash_size = size
        self.sectors = []  # (start, size) per sector number
        start = 0
        while start < size:
            length = SMALL_SECTOR if start < SMALL_AREA else LARGE_SECTOR
            self.sectors.append((start, length))
            start += length
        self.ram = [(LOCAL_RAM, ram_kib * 1024), (AHB_RAM, AHB_RAM_SIZE)]

    def sectors_of(self, address, length):
        """Numbers of the sectors [address, address + length) touches."""
        end = address + length
        return [n for n, (s, z) in enumerate(self.sectors) if s < end and address < s + z]

    def in_flash(self, address, length):
        return 0 <= address and address + length <= self.flash_size

    def ram_region(self, address, length):
        """Index of the RAM region holding the whole range, or None."""
        for i, (start, size) in enumerate(self.ram):
            if start <= address and address + length <= start + size:
                return i
        return None
