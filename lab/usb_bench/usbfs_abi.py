"""The usbdevfs ioctl interface as libusb uses it on x86-64 Linux: request numbers,
the URB layout and the capability bits."""

import errno
import struct

CONTROL = 0xC0185500
SETINTERFACE = 0x80085504
SETCONFIGURATION = 0x80045505
RESETEP = 0x80045503
GETDRIVER = 0x41045508
SUBMITURB = 0x8038550A
DISCARDURB = 0x0000550B
REAPURBNDELAY = 0x4008550D
CLAIMINTERFACE = 0x8004550F
RELEASEINTERFACE = 0x80045510
CONNECTINFO = 0x40085511
RESET = 0x00005514
CLEAR_HALT = 0x80045515
GET_CAPABILITIES = 0x8004551A
DISCONNECT_CLAIM = 0x8108551B
GET_SPEED = 0x0000551F

NAMES = {value: name for name, value in globals().items()
         if name.isupper() and isinstance(value, int)}

# Capabilities: zero-length packets and no 16 KiB limit per URB. Bulk continuation is left
# out on purpose: libusb prefers it to the size limit and then cuts every bulk transfer
# into 16 KiB URBs again.
CAP_ZERO_PACKET = 0x01
CAP_NO_PACKET_SIZE_LIM = 0x04
CAPABILITIES = CAP_ZERO_PACKET | CAP_NO_PACKET_SIZE_LIM

# struct usbdevfs_urb (56 bytes): type, endpoint, status, flags, buffer, buffer_length,
# actual_length, ... usercontext.
URB_SIZE = 56
URB_STATUS = 4
URB_BUFFER = 16
URB_BUFFER_LENGTH = 24
URB_ACTUAL_LENGTH = 28
URB_TYPE_ISO, URB_TYPE_INTERRUPT, URB_TYPE_CONTROL, URB_TYPE_BULK = 0, 1, 2, 3

# struct usbdevfs_ctrltransfer (24 bytes): setup fields, timeout, data pointer at 16.
CTRL_SIZE = 24
CTRL_DATA = 16

SETUP_SIZE = 8
USB_SPEED_FULL, USB_SPEED_HIGH = 2, 3

# Error statuses a URB can complete with (negative errno), by the names the control
# commands accept.
URB_ERRORS = {
    "EPROTO": -errno.EPROTO,        # libusb: LIBUSB_ERROR_IO
    "EILSEQ": -errno.EILSEQ,        # libusb: LIBUSB_ERROR_IO
    "ETIME": -errno.ETIME,          # libusb: LIBUSB_ERROR_IO
    "EOVERFLOW": -errno.EOVERFLOW,  # libusb: LIBUSB_ERROR_OVERFLOW
    "EPIPE": -errno.EPIPE,          # libusb: LIBUSB_ERROR_PIPE
    "ENODEV": -errno.ENODEV,        # libusb: LIBUSB_ERROR_NO_DEVICE
}


def parse_urb(raw):
    """(type, endpoint, flags, buffer address, buffer length) of a URB's bytes."""
    utype, endpoint, _status, flags, buffer, length = struct.unpack_from("<BB2xiI4xQi", raw, 0)
    return utype, endpoint, flags, buffer, length


def parse_setup(raw):
    """(bmRequestType, bRequest, wValue, wIndex, wLength) of a control setup packet."""
    return struct.unpack_from("<BBHHH", raw, 0)


def u32(raw):
    return struct.unpack_from("<I", raw, 0)[0]


def pack_u32(value):
    return struct.pack("<I", value)


def pack_i32(value):
    return struct.pack("<i", value)
