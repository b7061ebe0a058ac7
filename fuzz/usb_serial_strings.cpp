// Serial-number strings of USB devices as USB discovery reads them: a bus of up to eight
// devices (ids, whether they open, their serial-number string descriptor), served by a
// stand-in for libusb that this program defines in place of the library's own. A module is
// listed exactly when it is one of the family, opens, and its string is eight hexadecimal
// digits; the number listed is the string's value.
#include "kxusb_internal.h"
#include "unix_platform.h"

#include <libusb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kDevicesMax = 8;
constexpr size_t kStringMax = 64;
constexpr int kSerialCapacity = 32; // what discovery reads the string into

struct FakeDevice {
    libusb_device_descriptor descriptor{};
    int openResult = 0;
    int stringResult = 0; // a libusb error, or 0 for the string below
    std::string serial;
};

std::vector<FakeDevice> gBus;
int gContext; // its address stands for the context

FakeDevice* sDevice(const void* token)
{
    return static_cast<FakeDevice*>(const_cast<void*>(token));
}

bool sHexSerial(const std::string& text, uint32_t* value)
{
    if (text.size() != 8) return false;
    uint32_t v = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9')
            v = v << 4 | uint32_t(c - '0');
        else if (c >= 'A' && c <= 'F')
            v = v << 4 | uint32_t(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            v = v << 4 | uint32_t(c - 'a' + 10);
        else
            return false;
    }
    *value = v;
    return true;
}

struct Expected {
    std::vector<uint32_t> serials;
    std::vector<uint8_t> models;
    size_t seen = 0;
};

bool sListed(const linkSpec* spec, bool* success, void* ref)
{
    Expected* x = static_cast<Expected*>(ref);
    if (x->seen >= x->serials.size() || spec->type != USB ||
        spec->serial_num != x->serials[x->seen] || spec->model != x->models[x->seen])
        std::abort();
    ++x->seen;
    *success = true;
    return true;
}

} // namespace

// The stand-in for the part of libusb that discovery uses.
extern "C" {
int libusb_init(libusb_context** context)
{
    *context = reinterpret_cast<libusb_context*>(&gContext);
    return LIBUSB_SUCCESS;
}
void libusb_exit(libusb_context*) {}
ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list)
{
    libusb_device** devices =
        static_cast<libusb_device**>(std::calloc(gBus.size() + 1, sizeof *devices));
    if (!devices) return LIBUSB_ERROR_NO_MEM;
    for (size_t i = 0; i < gBus.size(); ++i)
        devices[i] = reinterpret_cast<libusb_device*>(&gBus[i]);
    *list = devices;
    return ssize_t(gBus.size());
}
void libusb_free_device_list(libusb_device** list, int)
{
    std::free(list);
}
int libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor)
{
    *descriptor = sDevice(device)->descriptor;
    return LIBUSB_SUCCESS;
}
int libusb_open(libusb_device* device, libusb_device_handle** handle)
{
    if (sDevice(device)->openResult != 0) return sDevice(device)->openResult;
    *handle = reinterpret_cast<libusb_device_handle*>(device);
    return LIBUSB_SUCCESS;
}
void libusb_close(libusb_device_handle*) {}
uint8_t libusb_get_bus_number(libusb_device*)
{
    return 1;
}
int libusb_get_port_numbers(libusb_device*, uint8_t*, int)
{
    return LIBUSB_ERROR_NOT_FOUND; // no sysfs entry: a device that may not be opened
}
// As libusb: at most length - 1 characters and a NUL; the count of characters.
int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t, unsigned char* data,
                                       int length)
{
    const FakeDevice* d = sDevice(handle);
    if (d->stringResult != 0) return d->stringResult;
    if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    const size_t n = std::min(d->serial.size(), size_t(length - 1));
    std::memcpy(data, d->serial.data(), n);
    data[n] = 0;
    return int(n);
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gBus.clear();
    Expected expected;
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    auto next16 = [&]() -> uint16_t {
        const uint8_t high = next();
        return uint16_t(high << 8 | next());
    };
    while (at < size && gBus.size() < kDevicesMax) {
        FakeDevice d;
        const uint8_t kind = next();
        d.descriptor.idVendor = (kind & 1) ? kxusb_vendor_id() : next16();
        d.descriptor.idProduct = next16();
        d.descriptor.iSerialNumber = (kind & 2) ? 0 : 3;
        d.openResult = (kind & 4) ? ((kind & 8) ? LIBUSB_ERROR_ACCESS : LIBUSB_ERROR_IO) : 0;
        d.stringResult = (kind & 16) ? LIBUSB_ERROR_PIPE : 0;
        const size_t n = std::min<size_t>(next(), kStringMax);
        for (size_t i = 0; i < n && at < size; ++i) d.serial += char(next());
        gBus.push_back(d);

        const bool family = d.descriptor.idVendor == kxusb_vendor_id() &&
                            d.descriptor.idProduct < KXUSB_PRODUCT_ID_LIMIT;
        const bool readable =
            d.openResult == 0 && d.descriptor.iSerialNumber != 0 && d.stringResult == 0;
        uint32_t serial = 0;
        if (family && readable &&
            sHexSerial(d.serial.substr(0, size_t(kSerialCapacity - 1)), &serial)) {
            expected.serials.push_back(serial);
            expected.models.push_back(uint8_t(d.descriptor.idProduct & 0xFF));
        }
    }
    const uint8_t found = aUnix_EnumerateUSBModules(sListed, &expected);
    if (found != expected.serials.size() || expected.seen != expected.serials.size()) std::abort();

    // The reader on its own, with every capacity up to one past the longest string.
    if (!gBus.empty()) {
        FakeDevice& d = gBus.front();
        const int capacity = int(data[0] % (kStringMax + 2));
        std::vector<char> text(size_t(capacity) + 1, '\x7f');
        const int n = kxusb_read_serial(reinterpret_cast<libusb_device_handle*>(&d), &d.descriptor,
                                        text.data(), capacity);
        if (capacity > 0 && n >= 0 && (n >= capacity || text[size_t(n)] != '\0')) std::abort();
        if (text[size_t(capacity)] != '\x7f') std::abort(); // nothing past the room given
    }
    return 0;
}
