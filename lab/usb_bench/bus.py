"""The bench's USB bus: devices in the testbed, their device numbers, leaving and coming
back, and the modules (or HID boot ROMs) behind them."""

import os
import re
import sys
import time

import descriptors as desc
import hid_device
import imx_sdp_path  # noqa: F401 (the boot ROM simulator's core)
import sdp_hid
import sdp_rom
from bridge import ModuleBridge
from hidraw_node import HidrawNode
from usbfs_node import Faults, UsbfsNode

BUS_NUMBER = 1
_HOUSEKEEPING_S = 0.1      # how often closed clients are noticed (umockdev reports none)
_LEAVE_BOUND_S = 1.0       # a module leaving by itself waits this long for its last bytes
_LEAVE_POLL_S = 0.01
_RETURN_BOUND_S = 10.0     # a module still away (rebooting) is asked again for this long
_RETURN_POLL_S = 0.02


class BusError(Exception):
    pass


class BenchDevice:
    """A device on a port of the bus; plugged or not, it keeps its faults and OUT record."""

    def __init__(self, spec, port, shape):
        self.spec = spec
        self.port = port
        self.shape = shape
        self.name = spec.serial if spec.serial is not None else "1-%d" % port
        self.syspath = "/sys/devices/platform/kx-usb-bench/usb%d/%d-%d" % (
            BUS_NUMBER, BUS_NUMBER, port)
        self.faults = Faults()
        self.node = None       # UsbfsNode (HidrawNode for a HID boot ROM) while on the bus
        self.bridge = None     # ModuleBridge for a module
        self.rom = None        # sdp_rom.BootRom of a HID boot ROM, and its reports
        self.hid = None
        self.hid_children = []  # syspaths below the usb_device of a HID boot ROM
        self.chain = None      # the loader device a HID boot ROM's jump brings (then=)
        self.timer = None      # pending plug or leave

    def line(self):
        fields = ["device", self.name]
        if self.node is not None:
            fields += ["bus", str(BUS_NUMBER), "dev", str(self.node.devnum)]
        else:
            fields += ["bus", "-", "dev", "-"]
        fields += ["vid", "0x%04x" % self.shape.vid, "pid", "0x%04x" % self.shape.pid,
                   "mps", str(self.shape.mps),
                   "serial", self.shape.serial if self.shape.serial is not None else "-",
                   "port", "%d-%d" % (BUS_NUMBER, self.port)]
        if self.bridge is not None:
            fields += ["module", self.bridge.address]
        if self.hid is not None and self.node is not None:
            fields += ["hidraw", self.node.devnode]
        return " ".join(fields)


class Bus:
    def __init__(self, testbed, loop, lock, options, log):
        self._testbed = testbed
        self._loop = loop
        self._lock = lock
        self._options = options
        self._log = log
        self._next_devnum = 2   # 1 is a root hub's on a real bus
        self._retired = []      # nodes of devices that left, kept until their clients close
        self.devices = []
        os.makedirs(testbed.get_root_dir() + "/dev/bus/usb", exist_ok=True)  # for libusb_init
        self._loop.call_later(_HOUSEKEEPING_S, self._housekeeping)

    def add(self, spec, plugged=True):
        """Adds a device (starting its module first) and plugs it in unless told not to."""
        if spec.rom is not None:
            shape = hid_device.HidShape(spec.vid, spec.pid, spec.serial, spec.manufacturer,
                                        spec.product)
        else:
            shape = desc.DeviceShape(spec.vid, spec.pid, spec.serial, spec.mps,
                                     spec.manufacturer, spec.product, spec.iface)
        device = BenchDevice(spec, len(self.devices) + 1, shape)
        if any(d.name == device.name for d in self.devices):
            # Devices may share a serial number; control commands then name it by its port.
            device.name = "%d-%d" % (BUS_NUMBER, device.port)
        self.devices.append(device)
        if spec.rom is not None:
            device.rom = sdp_rom.BootRom(
                spec.rom, lambda parts: self._rom_answer(device, parts),
                lambda text: self._rom_event(device, text), self._log)
            device.hid = sdp_hid.HidLink(device.rom)
        if spec.bridged:
            args = ["--model", str(spec.pid & 0xFF)]
            if re.fullmatch("[0-9A-Fa-f]{1,8}", spec.serial):
                args += ["--serial", spec.serial]
            device.bridge = ModuleBridge(
                self._loop, self._options.virtual_module, args + spec.args, device.name,
                lambda data: self._module_bytes(device, data),
                lambda: self._module_closed(device), self._log)
            device.bridge.start()
            if not plugged:
                device.bridge.disconnect()  # its session starts when it arrives
        if plugged:
            self._plug(device, new_session=False)
        if spec.then is not None:
            device.chain = self.add(spec.then, plugged=False)
        return device

    def find(self, name):
        for device in self.devices:
            if device.name == name or "%d-%d" % (BUS_NUMBER, device.port) == name:
                return device
        raise BusError("no device %s" % name)

    def plug(self, device):
        if device.node is not None:
            raise BusError("%s is on the bus" % device.name)
        self._cancel_timer(device)
        self._plug(device, new_session=True)

    def unplug(self, device):
        if device.node is None:
            raise BusError("%s is not on the bus" % device.name)
        self._cancel_timer(device)
        self._unplug(device)

    def replug(self, device, delay_ms):
        self.unplug(device)
        device.timer = self._loop.call_later(delay_ms / 1000.0, lambda: self._replug(device))

    def shutdown(self):
        for device in self.devices:
            self._cancel_timer(device)
            if device.bridge is not None:
                device.bridge.stop()
            with self._lock:
                if device.node is not None:
                    device.node.disconnect()
                    self._retired.append(device.node)
                    device.node = None
        with self._lock:
            for node in self._retired:
                node.close(self._testbed)
            self._retired = []

    # ---- internals (main thread) -----------------------------------------------------

    def _plug(self, device, new_session):
        if new_session and device.bridge is not None:
            try:
                device.bridge.connect()
            except OSError as e:
                raise BusError("%s: no session with its module: %s" % (device.name, e))
            # A module now running its live loader (or back from it) arrives with the serial
            # string it answers with, on the same port.
            if device.bridge.serial is not None and device.bridge.serial != device.shape.serial:
                self._log("%s: arrives as %s" % (device.name, device.bridge.serial))
                device.shape.serial = device.bridge.serial
        if device.hid is not None:
            self._plug_hid(device)
            return
        with self._lock:
            devnum = self._allocate_devnum()
            sink = device.bridge.send if device.bridge is not None else (lambda data: None)
            # The node answers before the device is announced.
            device.node = UsbfsNode(self._testbed, BUS_NUMBER, devnum, device.shape,
                                    device.faults, self._lock, sink, self._log)
            self._testbed.add_from_string(
                desc.sysfs_record(device.shape, device.syspath[len("/sys"):], BUS_NUMBER,
                                  devnum))
        self._log("%s: on the bus as %s" % (device.name, device.node.devnode))

    def _plug_hid(self, device):
        with self._lock:
            devnum = self._allocate_devnum()
            used = {d.node.devnode for d in self.devices if d.node is not None}
            used |= {n.devnode for n in self._retired}
            hidraw = next("hidraw%d" % i for i in range(len(self.devices) + len(used) + 1)
                          if "/dev/hidraw%d" % i not in used)
            record, children = hid_device.sysfs_records(
                device.shape, device.syspath[len("/sys"):], BUS_NUMBER, devnum, hidraw)
            self._testbed.add_from_string(record)
            device.hid_children = ["/sys" + path for path in children]
            device.node = HidrawNode(self._testbed, self._loop, devnum, hidraw, device.shape,
                                     device.hid, self._log)
        self._log("%s: on the bus as %s" % (device.name, device.node.devnode))

    def _rom_answer(self, device, parts):
        """A HID boot ROM's answer: reports for the program, after the ROM's delay."""
        def deliver():
            device.hid.answer(parts)
            if device.node is not None:
                device.node.kick()
        delay = device.rom.config.delay_ms / 1000.0
        if delay:
            self._loop.call_later(delay, deliver)
        else:
            deliver()

    def _rom_event(self, device, text):
        """A HID boot ROM's event; a jump to a valid loader starts the chain (then=)."""
        self._log("%s: %s" % (device.name, text))
        if (text.startswith("jump:") and device.chain is not None
                and device.rom.config.after_jump != "rom"):
            # The ROM queues the jump's answer after this event: leave from the loop.
            self._loop.call_later(0, lambda: self._chain(device))

    def _chain(self, device):
        """The ROM's device leaves once the program has read the jump's answer (bounded);
        the loader's device arrives then-ms later, with a new session with its module."""
        loader = device.chain

        def arrive():
            if loader.node is None:
                self._cancel_timer(loader)
                loader.timer = self._loop.call_later(device.spec.then_ms / 1000.0,
                                                     lambda: self._replug(loader))

        self._leave_when_read(device, arrive)

    def _leave_when_read(self, device, then):
        """Unplugs the device once the program has read its last bytes (at most
        _LEAVE_BOUND_S later), then calls then()."""
        deadline = time.monotonic() + _LEAVE_BOUND_S

        def leave():
            with self._lock:
                unread = device.node.unread() if device.node is not None else 0
            if unread and time.monotonic() < deadline:
                device.timer = self._loop.call_later(_LEAVE_POLL_S, leave)
                return
            device.timer = None
            if device.node is not None:
                self._unplug(device)
            then()

        self._cancel_timer(device)
        leave()

    def _unplug(self, device):
        with self._lock:
            node, device.node = device.node, None
            node.disconnect()
            for path in device.hid_children:
                self._testbed.remove_device(path)
            device.hid_children = []
            self._testbed.uevent(device.syspath, "remove")
            self._testbed.remove_device(device.syspath)
            path = self._testbed.get_root_dir() + node.devnode
            if os.path.lexists(path):
                os.remove(path)
            self._retired.append(node)
        if device.bridge is not None:
            device.bridge.disconnect()  # no power, no session
        self._log("%s: off the bus" % device.name)

    def _replug(self, device, deadline=None):
        device.timer = None
        if device.node is not None:
            return
        if deadline is None:
            deadline = time.monotonic() + _RETURN_BOUND_S
        try:
            self._plug(device, new_session=True)
        except BusError as e:
            # A module that is still away (rebooting) refuses the session; the device comes
            # back when its module listens again.
            if device.bridge is not None and time.monotonic() < deadline:
                device.timer = self._loop.call_later(
                    _RETURN_POLL_S, lambda: self._replug(device, deadline))
                return
            self._complain(str(e))

    def _allocate_devnum(self):
        used = {d.node.devnum for d in self.devices if d.node is not None}
        used |= {n.devnum for n in self._retired}
        for _ in range(126):
            devnum = self._next_devnum
            self._next_devnum = 2 if devnum >= 127 else devnum + 1
            if devnum not in used:
                return devnum
        raise BusError("no free device number")

    def _module_bytes(self, device, data):
        with self._lock:
            if device.node is not None:
                device.node.feed_in(data)

    def _module_closed(self, device):
        """The module ended its session by itself (for example a reset)."""
        policy = device.spec.on_close
        if device.node is None:
            return
        if policy == "stay":
            try:
                device.bridge.connect()
                return
            except ConnectionRefusedError:
                # The module is away (an upgrade's reboot): the device leaves and comes back
                # when its module listens again.
                policy = "reboot"
            except OSError as e:  # the module program has gone: so has the device
                self._complain("%s: no new session with its module: %s" % (device.name, e))
                policy = "leave"

        def come_back():
            if policy == "reboot":
                device.timer = self._loop.call_later(device.spec.back_ms / 1000.0,
                                                     lambda: self._replug(device))

        # The device stays up while the program has not read the module's last bytes.
        self._leave_when_read(device, come_back)

    def _housekeeping(self):
        with self._lock:
            for device in self.devices:
                if device.node is not None:
                    device.node.forget_closed_clients()
            kept = []
            for node in self._retired:
                node.forget_closed_clients()
                if node.clients():
                    kept.append(node)
                else:
                    node.close(self._testbed)
            self._retired = kept
        self._loop.call_later(_HOUSEKEEPING_S, self._housekeeping)

    @staticmethod
    def _complain(message):
        sys.stderr.write("usb_bench: %s\n" % message)
        sys.stderr.flush()

    @staticmethod
    def _cancel_timer(device):
        if device.timer is not None:
            device.timer.cancel()
            device.timer = None
