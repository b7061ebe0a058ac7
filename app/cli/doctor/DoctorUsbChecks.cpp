// Device access: the udev rules, each module of the family and each i.MX boot ROM on USB.
#include "DoctorChecks.h"

#include <hidapi/hidapi.h>
#include <libusb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const kDoctorUdevRulesName = "60-kestrelon-updater.rules";

namespace {

// The i.MX RT1050 boot ROM in serial download mode, as recovery opens it.
const uint16_t kBootRomVendor = 0x1FC9;
const uint16_t kBootRomProduct = 0x0130;
// Product identifiers from this bit up are never modules.
const uint16_t kNotModuleBit = 0x8000;

const char* const kRulesFix =
    "install the package's udev rules (60-kestrelon-updater.rules in /usr/lib/udev/rules.d or "
    "/etc/udev/rules.d), run `sudo udevadm control --reload` and replug the device";

std::string sHex4(uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

std::string sBusName(libusb_device* device)
{
    char text[48];
    std::snprintf(text, sizeof text, "bus %03u address %03u",
                  unsigned(libusb_get_bus_number(device)),
                  unsigned(libusb_get_device_address(device)));
    return text;
}

std::string sNodePath(libusb_device* device)
{
    char text[48];
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03u/%03u",
                  unsigned(libusb_get_bus_number(device)),
                  unsigned(libusb_get_device_address(device)));
    return text;
}

// The fix for a device this user may not open: the rules, the group, the replug.
std::string sAccessFix()
{
    return std::string(kRulesFix) +
           "; away from the seat, add yourself to the plugdev group (`sudo usermod -aG plugdev "
           "$USER`, then log in again); or run the program as root";
}

// The serial-number string of an opened device; empty when it has none.
std::string sSerialText(libusb_device_handle* handle, const libusb_device_descriptor& descriptor)
{
    if (descriptor.iSerialNumber == 0) return std::string();
    unsigned char text[256] = {0};
    const int n =
        libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
    return n > 0 ? std::string(reinterpret_cast<char*>(text), size_t(n)) : std::string();
}

// One module: whether this user may open its node.
void sCheckDevice(DoctorReport& report, libusb_device* device,
                  const libusb_device_descriptor& descriptor)
{
    const std::string name = "USB module on " + sBusName(device);
    libusb_device_handle* handle = nullptr;
    const int rc = libusb_open(device, &handle);
    if (rc == LIBUSB_ERROR_ACCESS) {
        AddCheck(report, name, DoctorStatus::Fail,
                 "found (" + sHex4(descriptor.idVendor) + ":" + sHex4(descriptor.idProduct) +
                     ") but this user may not open " + sNodePath(device) + ": permission denied",
                 sAccessFix());
        return;
    }
    if (rc != 0) {
        AddCheck(report, name, DoctorStatus::Fail,
                 "found but could not be opened: " + std::string(libusb_strerror(rc)),
                 "replug the device; if it stays so, try another cable or port");
        return;
    }
    const std::string serial = sSerialText(handle, descriptor);
    libusb_close(handle);
    AddCheck(report, name, DoctorStatus::Ok,
             (serial.empty() ? std::string("module") : "module " + serial) + " can be opened");
    if (serial.empty()) return;
    // The kernel driver's node, which the transport prefers over libusb when it exists.
    const std::string node = "/dev/kestrelon." + serial;
    struct stat st;
    AddCheck(report, "kernel driver node for " + serial, DoctorStatus::Ok,
             ::stat(node.c_str(), &st) == 0
                 ? node + " exists; the module is used through it"
                 : "no " + node + "; the module is used through libusb (no driver needed)");
}

// The boot ROM's hidraw nodes, which recovery opens through hidapi; seen is how many boot
// ROMs libusb listed, each of which should have one.
void sCheckBootRomHid(DoctorReport& report, int seen)
{
    int nodes = 0;
    if (hid_init() == 0) {
        hid_device_info* list = hid_enumerate(kBootRomVendor, kBootRomProduct);
        for (const hid_device_info* d = list; d; d = d->next) {
            if (!d->path) continue;
            ++nodes;
            const std::string name = std::string("i.MX boot ROM ") + d->path;
            // access() asks with the real user, as the kernel will when recovery opens it.
            if (::access(d->path, R_OK | W_OK) == 0)
                AddCheck(report, name, DoctorStatus::Ok, "can be opened");
            else
                AddCheck(report, name, DoctorStatus::Fail,
                         "found but this user may not open it: " +
                             std::string(std::strerror(errno)),
                         sAccessFix());
        }
        hid_free_enumeration(list);
        hid_exit();
    }
    if (nodes < seen)
        AddCheck(report, "i.MX boot ROM", DoctorStatus::Fail,
                 "on the bus but without a hidraw node, so recovery cannot reach it",
                 "load the kernel's HID drivers (`sudo modprobe usbhid hid-generic`) and replug "
                 "the board");
}

} // namespace

void CheckUdevRules(DoctorReport& report, uint16_t vendorId)
{
    // The folders udev reads, then this build's own install folder, which it may not read
    // (an install below /usr/local).
    const char* const directories[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                       "/usr/lib/udev/rules.d", "/lib/udev/rules.d",
                                       KX_UDEV_RULES_DIR};
    const size_t udevReads = 4;
    const std::string vendor = sHex4(vendorId);
    for (size_t i = 0; i < sizeof directories / sizeof directories[0]; ++i) {
        const std::string path = std::string(directories[i]) + "/" + kDoctorUdevRulesName;
        std::ifstream file(path);
        if (!file) continue;
        std::stringstream text;
        text << file.rdbuf();
        if (i >= udevReads) {
            AddCheck(report, "udev rules", DoctorStatus::Warn,
                     path + " is installed where udev does not read it",
                     "copy it to /etc/udev/rules.d, run `sudo udevadm control --reload` and "
                     "replug the device");
        } else if (text.str().find("\"" + vendor + "\"") == std::string::npos) {
            AddCheck(report, "udev rules", DoctorStatus::Warn,
                     path + " does not name this build's vendor identifier " + vendor,
                     "install the rules of this program's package");
        } else {
            AddCheck(report, "udev rules", DoctorStatus::Ok, path);
        }
        return;
    }
    // Root opens every device without rules; anyone else needs them.
    AddCheck(report, "udev rules", geteuid() == 0 ? DoctorStatus::Warn : DoctorStatus::Fail,
             std::string(kDoctorUdevRulesName) + " is not installed", kRulesFix);
}

void CheckUsbDevices(DoctorReport& report, uint16_t vendorId)
{
    const libusb_version* version = libusb_get_version();
    char versionText[64];
    std::snprintf(versionText, sizeof versionText, "%u.%u.%u.%u", unsigned(version->major),
                  unsigned(version->minor), unsigned(version->micro), unsigned(version->nano));
    AddCheck(report, "libusb", DoctorStatus::Ok, std::string("version ") + versionText);

    libusb_context* context = nullptr;
    const int rc = libusb_init(&context);
    if (rc != 0) {
        AddCheck(report, "USB", DoctorStatus::Fail,
                 "libusb could not start: " + std::string(libusb_strerror(rc)),
                 "check that /dev/bus/usb exists (in a container, pass the USB bus through)");
        return;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    int found = 0;
    int bootRoms = 0;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
        const bool module = descriptor.idVendor == vendorId && descriptor.idProduct < kNotModuleBit;
        const bool bootRom =
            descriptor.idVendor == kBootRomVendor && descriptor.idProduct == kBootRomProduct;
        if (!module && !bootRom) continue;
        ++found;
        if (bootRom) {
            // Recovery reaches the ROM through its hidraw node, checked below.
            ++bootRoms;
            AddCheck(report, "USB i.MX boot ROM on " + sBusName(list[i]), DoctorStatus::Ok,
                     "found (" + sHex4(descriptor.idVendor) + ":" + sHex4(descriptor.idProduct) +
                         ")");
            continue;
        }
        sCheckDevice(report, list[i], descriptor);
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    libusb_exit(context);
    if (bootRoms > 0) sCheckBootRomHid(report, bootRoms);
    if (found == 0)
        AddCheck(report, "USB", DoctorStatus::Warn,
                 "no module of the family (vendor " + sHex4(vendorId) + ") and no i.MX boot ROM",
                 "connect a module by USB and run the doctor again");
}
