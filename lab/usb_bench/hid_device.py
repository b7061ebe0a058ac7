"""What a HID boot ROM looks like on the bench: USB descriptors (for libusb programs that list
the bus), the HID report descriptor, and the sysfs/udev records that make hidapi (hidraw
backend) find it: a usb_device, its interface, the hid device (HID_ID, HID_NAME, HID_UNIQ,
report_descriptor) and the hidraw node, whose `device` link points back at the hid device
(hidapi filters by identifiers through that link before it looks further).
"""

import struct

import descriptors as desc

# Vendor-defined page; report 1: 16 bytes out, 2: 1024 bytes out, 3: 4 bytes in, 4: 64 in.
_USAGE = bytes.fromhex("0600FF0901A101")
_END = bytes.fromhex("C0")


def _report(report_id, count, direction):
    item_count = (bytes([0x95, count]) if count < 256
                  else bytes([0x96]) + struct.pack("<H", count))
    main = bytes([0x91 if direction == "out" else 0x81, 0x02])
    return (bytes([0x85, report_id]) + bytes.fromhex("0901150026FF007508") + item_count + main)


REPORT_DESCRIPTOR = (_USAGE + _report(1, 16, "out") + _report(2, 1024, "out") +
                     _report(3, 4, "in") + _report(4, 64, "in") + _END)

BUS_USB = 3
EP_INTERRUPT = 0x03
DT_HID = 0x21


class HidShape:
    def __init__(self, vid, pid, serial, manufacturer, product):
        self.vid = vid
        self.pid = pid
        self.serial = serial
        self.manufacturer = manufacturer
        self.product = product
        self.mps = 64
        self.speed = 480

    def device_descriptor(self):
        return struct.pack("<BBHBBBBHHHBBBB", 18, desc.DT_DEVICE, 0x0200, 0, 0, 0, 64,
                           self.vid, self.pid, 0x0001, desc.STRING_MANUFACTURER,
                           desc.STRING_PRODUCT,
                           desc.STRING_SERIAL if self.serial is not None else 0, 1)

    def config_descriptor(self):
        interface = struct.pack("<BBBBBBBBB", 9, desc.DT_INTERFACE, 0, 0, 2, 3, 0, 0, 0)
        hid = struct.pack("<BBHBBBH", 9, DT_HID, 0x0110, 0, 1, 0x22, len(REPORT_DESCRIPTOR))
        ep_in = struct.pack("<BBBBHB", 7, desc.DT_ENDPOINT, desc.EP_IN, EP_INTERRUPT, 64, 1)
        ep_out = struct.pack("<BBBBHB", 7, desc.DT_ENDPOINT, desc.EP_OUT, EP_INTERRUPT, 64, 1)
        body = interface + hid + ep_in + ep_out
        header = struct.pack("<BBHBBBBB", 9, desc.DT_CONFIG, 9 + len(body), 1, 1, 0, 0xC0, 50)
        return header + body

    def raw_info(self):
        """struct hidraw_devinfo: bus type, vendor, product."""
        return struct.pack("<IHH", BUS_USB, self.vid, self.pid)


def sysfs_records(shape, syspath, bus, devnum, hidraw):
    """umockdev records (P/N/E/A/H/L lines) of the device, parents first, and the syspaths of
    the devices below the usb_device, children first (to be removed before it); syspath and
    the syspaths are without the leading "/sys"."""
    interface = "%s/%s:1.0" % (syspath, syspath.rsplit("/", 1)[1])
    hid_name = "%04X:%04X:%04X.%04X" % (BUS_USB, shape.vid, shape.pid, devnum)
    hid = "%s/%s" % (interface, hid_name)
    unique = shape.serial or ""
    usb = [
        "P: " + syspath,
        "E: SUBSYSTEM=usb",
        "E: DEVTYPE=usb_device",
        "E: DEVNAME=/dev/bus/usb/%03d/%03d" % (bus, devnum),
        "E: PRODUCT=%x/%x/1" % (shape.vid, shape.pid),
        "E: BUSNUM=%03d" % bus,
        "E: DEVNUM=%03d" % devnum,
        "A: busnum=%d" % bus,
        "A: devnum=%d" % devnum,
        "A: speed=%d" % shape.speed,
        "A: idVendor=%04x" % shape.vid,
        "A: idProduct=%04x" % shape.pid,
        "A: bcdDevice=0001",
        "A: bConfigurationValue=1",
        "A: bNumConfigurations=1",
        "A: bNumInterfaces= 1",
        "A: manufacturer=" + shape.manufacturer,
        "A: product=" + shape.product,
        "H: descriptors=" + (shape.device_descriptor() + shape.config_descriptor()).hex().upper(),
    ]
    if shape.serial is not None:
        usb.append("A: serial=" + shape.serial)
    records = [
        usb,
        ["P: " + interface, "E: SUBSYSTEM=usb", "E: DEVTYPE=usb_interface",
         "A: bInterfaceNumber=00", "A: bInterfaceClass=03"],
        ["P: " + hid, "E: SUBSYSTEM=hid",
         "E: HID_ID=%04X:%08X:%08X" % (BUS_USB, shape.vid, shape.pid),
         "E: HID_NAME=%s %s" % (shape.manufacturer, shape.product),
         "E: HID_UNIQ=" + unique, "E: HID_PHYS=usb-bench-%d/input0" % devnum,
         "H: report_descriptor=" + REPORT_DESCRIPTOR.hex().upper()],
        ["P: %s/hidraw/%s" % (hid, hidraw), "N: " + hidraw, "E: SUBSYSTEM=hidraw",
         "E: DEVNAME=/dev/" + hidraw, "L: device=../../../" + hid_name],
    ]
    children = ["%s/hidraw/%s" % (hid, hidraw), hid, interface]
    return "\n\n".join("\n".join(r) for r in records) + "\n\n", children
