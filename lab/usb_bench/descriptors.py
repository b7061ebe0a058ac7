"""USB descriptors of a bench device and the sysfs/udev record that makes it enumerable.

libusb reads the device and configuration descriptors from the sysfs attribute
`descriptors`; string descriptors are asked for with control transfers and answered
from `strings()`.
"""

import struct

# Descriptor types and the fixed parts of the module interface.
DT_DEVICE, DT_CONFIG, DT_STRING, DT_INTERFACE, DT_ENDPOINT = 1, 2, 3, 4, 5
LANGID_EN_US = 0x0409
EP_OUT, EP_IN = 0x01, 0x81
EP_BULK = 0x02
STRING_MANUFACTURER, STRING_PRODUCT, STRING_SERIAL = 1, 2, 3


class DeviceShape:
    """What a device looks like on the bus (identifiers, strings, interface, packet size)."""

    def __init__(self, vid, pid, serial, mps, manufacturer, product, iface):
        self.vid = vid
        self.pid = pid
        self.serial = serial  # None: the device has no serial-number string
        self.mps = mps
        self.manufacturer = manufacturer
        self.product = product
        self.iface = iface
        # Full speed when the packet size says so; 512 (or the fault case 0) is high speed.
        self.speed = 12 if 0 < mps <= 64 else 480

    def device_descriptor(self):
        return struct.pack("<BBHBBBBHHHBBBB", 18, DT_DEVICE, 0x0200, 0, 0, 0, 64,
                           self.vid, self.pid, 0x0100, STRING_MANUFACTURER,
                           STRING_PRODUCT, STRING_SERIAL if self.serial is not None else 0, 1)

    def config_descriptor(self):
        cls, sub, proto = self.iface
        interface = struct.pack("<BBBBBBBBB", 9, DT_INTERFACE, 0, 0, 2, cls, sub, proto, 0)
        out_ep = struct.pack("<BBBBHB", 7, DT_ENDPOINT, EP_OUT, EP_BULK, self.mps, 0)
        in_ep = struct.pack("<BBBBHB", 7, DT_ENDPOINT, EP_IN, EP_BULK, self.mps, 0)
        body = interface + out_ep + in_ep
        header = struct.pack("<BBHBBBBB", 9, DT_CONFIG, 9 + len(body), 1, 1, 0, 0x80, 50)
        return header + body

    def endpoints(self):
        return {EP_OUT: self.mps, EP_IN: self.mps}

    def strings(self):
        table = {STRING_MANUFACTURER: self.manufacturer, STRING_PRODUCT: self.product}
        if self.serial is not None:
            table[STRING_SERIAL] = self.serial
        return table

    def string_descriptor(self, index):
        """Descriptor bytes of string `index` (0: the language list), or None."""
        if index == 0:
            return struct.pack("<BBH", 4, DT_STRING, LANGID_EN_US)
        text = self.strings().get(index)
        if text is None:
            return None
        body = text.encode("utf-16-le")[:252]
        return struct.pack("<BB", 2 + len(body), DT_STRING) + body

    def descriptor(self, dtype, index):
        """Answer to GET_DESCRIPTOR, or None when the device has no such descriptor."""
        if dtype == DT_DEVICE and index == 0:
            return self.device_descriptor()
        if dtype == DT_CONFIG and index == 0:
            return self.config_descriptor()
        if dtype == DT_STRING:
            return self.string_descriptor(index)
        return None


def sysfs_record(shape, syspath, bus, devnum):
    """umockdev's textual device record (P/E/A/H lines) of a plugged device.

    It has no node line: the bench makes the node itself, before the record is added,
    because adding it announces the device to programs that wait for new devices.
    """
    devname = "bus/usb/%03d/%03d" % (bus, devnum)
    lines = [
        "P: " + syspath,
        "E: SUBSYSTEM=usb",
        "E: DEVTYPE=usb_device",
        "E: DEVNAME=/dev/" + devname,
        "E: DRIVER=usb",
        "E: PRODUCT=%x/%x/100" % (shape.vid, shape.pid),
        "E: TYPE=0/0/0",
        "E: BUSNUM=%03d" % bus,
        "E: DEVNUM=%03d" % devnum,
        "E: MAJOR=189",
        "E: MINOR=%d" % ((bus - 1) * 128 + devnum - 1),
        "A: busnum=%d" % bus,
        "A: devnum=%d" % devnum,
        "A: speed=%d" % shape.speed,
        "A: idVendor=%04x" % shape.vid,
        "A: idProduct=%04x" % shape.pid,
        "A: bcdDevice=0100",
        "A: bConfigurationValue=1",
        "A: bNumConfigurations=1",
        "A: bNumInterfaces= 1",
        "A: bDeviceClass=00",
        "A: bMaxPacketSize0=64",
        "A: manufacturer=" + _escape(shape.manufacturer),
        "A: product=" + _escape(shape.product),
        "H: descriptors=" + (shape.device_descriptor() + shape.config_descriptor()).hex().upper(),
    ]
    if shape.serial is not None:
        lines.append("A: serial=" + _escape(shape.serial))
    return "\n".join(lines) + "\n\n"


def node_path(bus, devnum):
    return "/dev/bus/usb/%03d/%03d" % (bus, devnum)


def _escape(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n")
