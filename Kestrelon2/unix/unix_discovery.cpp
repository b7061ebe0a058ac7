// Discovery on this host: modules on USB (through the shared libusb context) and the
// host's IPv4 interfaces (through czmq's interface list).
#include "kxusb_internal.h"
#include "unix_platform.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Larger than the 8 digits wanted, so a longer serial shows its real length and is refused instead
// of being cut to fit.
constexpr int kSerialBufferSize = 32;
constexpr int kSerialLength = 8;
constexpr uint32_t kModelMask = 0xFF;

// An 8-digit hexadecimal serial string as a number; false for anything else.
bool sParseSerial(const char* text, int length, uint32_t* serial)
{
    // This also turns away the negative error codes of kxusb_read_serial.
    if (length != kSerialLength) return false;
    uint32_t value = 0;
    for (int i = 0; i < length; ++i) {
        const char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = uint32_t(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = uint32_t(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = uint32_t(c - 'a' + 10);
        else
            return false;
        // Each digit adds four bits, so "0000001F" becomes 31 and eight digits exactly fill the 32
        // bits.
        value = value << 4 | digit;
    }
    *serial = value;
    return true;
}

void sCopyToUSBLinkspec(linkSpec* spec, uint32_t serial, uint16_t productId, libusb_device* device)
{
    spec->type = USB;
    spec->serial_num = serial;
    spec->usb_id = serial;
    spec->module = 0;
    spec->router = 0;
    spec->router_serial_num = 0;
    spec->model = productId & kModelMask;
    // A USB record has no other use for port_name: it carries the device's port path.
    kxusb_port_path(device, spec->port_name, sizeof spec->port_name);
}

} // namespace

uint8_t aUnix_EnumerateUSBModules(aDiscoveryCallback callback, void* ref)
{
    if (!callback) return 0;
    libusb_context* context = kxusb_context_acquire();
    if (!context) return 0;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    uint8_t found = 0;
    bool goOn = true;
    for (ssize_t i = 0; i < count && goOn; ++i) {
        libusb_device_descriptor descriptor;
        int rc = 0;
        libusb_device_handle* handle = kxusb_open_module(list[i], &descriptor, &rc);
        // A module this user may not open is still listed, by the serial number the kernel
        // read: connecting to it then tells why it cannot be used.
        if (!handle && rc != LIBUSB_ERROR_ACCESS) continue;
        char text[kSerialBufferSize];
        uint32_t serial = 0;
        const int length = handle ? kxusb_read_serial(handle, &descriptor, text, sizeof text)
                                  : kxusb_read_sysfs_serial(list[i], text, sizeof text);
        if (sParseSerial(text, length, &serial)) {
            linkSpec* spec = aLinkSpec_Create(USB);
            if (spec) {
                sCopyToUSBLinkspec(spec, serial, descriptor.idProduct, list[i]);
                bool success = false;
                goOn = callback(spec, &success, ref);
                if (success) ++found;
                aLinkSpec_Destroy(&spec);
            }
        }
        if (handle) libusb_close(handle);
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    kxusb_context_release();
    return found;
}

int aUnix_ListIPv4Interfaces(uint32_t* list, uint32_t max)
{
    if (!list) return 0;
    ziflist_t* interfaces = ziflist_new();
    if (!interfaces) return -1;
    uint32_t count = 0;
    for (const char* name = ziflist_first(interfaces); name && count < max;
         name = ziflist_next(interfaces)) {
        in_addr address;
        const char* text = ziflist_address(interfaces);
        if (text && inet_pton(AF_INET, text, &address) == 1) list[count++] = address.s_addr;
    }
    ziflist_destroy(&interfaces);
    return int(count);
}
