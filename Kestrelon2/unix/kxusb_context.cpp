// The process-wide libusb context. It is made on first use and ended on request, so that
// a module that left the bus and came back is seen afresh; it is never ended under a
// transport record or an enumeration that still uses it. While it is in use, a refresh
// re-reads its device list instead, which libusb's device monitor keeps current.
#include "kxusb_internal.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <mutex>

#ifndef KX_USB_VENDOR_ID
#error "KX_USB_VENDOR_ID must be set by the build"
#endif

namespace {

constexpr int kMaxPortDepth = 7; // USB allows at most seven tiers below the root

std::mutex sContextLock;
libusb_context* sContext = nullptr; // guarded by sContextLock
int sUsers = 0;                     // guarded by sContextLock

libusb_context* sContextLocked()
{
    if (!sContext && libusb_init(&sContext) != LIBUSB_SUCCESS) sContext = nullptr;
    return sContext;
}

} // namespace

uint16_t kxusb_vendor_id(void)
{
    return uint16_t(KX_USB_VENDOR_ID);
}

bool kxusb_is_kestrelon_ids(uint16_t vendorId, uint16_t productId)
{
    return vendorId == kxusb_vendor_id() && productId < KXUSB_PRODUCT_ID_LIMIT;
}

libusb_context* Kestrelon_libusb_context(void)
{
    std::lock_guard<std::mutex> hold(sContextLock);
    return sContextLocked();
}

libusb_context* Kestrelon_libusb_init(void)
{
    return Kestrelon_libusb_context();
}

aErr Kestrelon_libusb_exit(void)
{
    std::lock_guard<std::mutex> hold(sContextLock);
    if (sUsers > 0) return aErrBusy;
    if (sContext) libusb_exit(sContext);
    sContext = nullptr;
    return aErrNone;
}

aErr Kestrelon_libusb_refresh(bool* renewed)
{
    if (renewed) *renewed = false;
    std::unique_lock<std::mutex> hold(sContextLock);
    if (sUsers == 0) {
        if (sContext) libusb_exit(sContext);
        sContext = nullptr;
        if (renewed) *renewed = true;
        return aErrNone;
    }
    // Others use the context: take a user's share and re-read the list outside the lock,
    // so that libusb takes in the arrivals and departures its monitor has seen.
    libusb_context* context = sContext;
    ++sUsers;
    hold.unlock();
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count >= 0) libusb_free_device_list(list, 1);
    hold.lock();
    --sUsers;
    return count >= 0 ? aErrNone : aErrIO;
}

libusb_context* kxusb_context_acquire(void)
{
    std::lock_guard<std::mutex> hold(sContextLock);
    libusb_context* context = sContextLocked();
    if (context) ++sUsers;
    return context;
}

void kxusb_context_release(void)
{
    std::lock_guard<std::mutex> hold(sContextLock);
    if (sUsers > 0) --sUsers;
}

libusb_device_handle* kxusb_open_module(libusb_device* dev, libusb_device_descriptor* descriptor,
                                        int* rc)
{
    int unused = 0;
    int& result = rc ? *rc : unused;
    result = LIBUSB_ERROR_NOT_FOUND;
    if (libusb_get_device_descriptor(dev, descriptor) != LIBUSB_SUCCESS) return nullptr;
    if (!kxusb_is_kestrelon_ids(descriptor->idVendor, descriptor->idProduct)) return nullptr;
    libusb_device_handle* handle = nullptr;
    result = libusb_open(dev, &handle);
    return result == LIBUSB_SUCCESS ? handle : nullptr;
}

void kxusb_port_path(libusb_device* dev, char* name, size_t size)
{
    if (!name || size == 0) return;
    name[0] = '\0';
    // The kernel names a device by its bus and the ports on the way to it: "1-4.2".
    uint8_t ports[kMaxPortDepth];
    const int depth = libusb_get_port_numbers(dev, ports, kMaxPortDepth);
    if (depth <= 0) return;
    int used = snprintf(name, size, "%u", unsigned(libusb_get_bus_number(dev)));
    for (int i = 0; i < depth && used > 0 && size_t(used) < size; ++i)
        used += snprintf(name + used, size - size_t(used), "%c%u", i == 0 ? '-' : '.',
                         unsigned(ports[i]));
    if (used <= 0 || size_t(used) >= size) name[0] = '\0';
}

int kxusb_read_sysfs_serial(libusb_device* dev, char* text, int capacity)
{
    if (capacity <= 0) return -1;
    text[0] = '\0';
    char place[KXUSB_PORT_PATH_SIZE];
    kxusb_port_path(dev, place, sizeof place);
    if (place[0] == '\0') return -1;
    char path[128];
    snprintf(path, sizeof path, "/sys/bus/usb/devices/%s/serial", place);
    const std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path, "re"), fclose);
    if (!file || !fgets(text, capacity, file.get())) {
        text[0] = '\0';
        return -1;
    }
    int length = int(strlen(text));
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    text[length] = '\0';
    return length;
}

int kxusb_read_serial(libusb_device_handle* handle, const libusb_device_descriptor* descriptor,
                      char* text, int capacity)
{
    if (capacity <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    text[0] = '\0';
    if (descriptor->iSerialNumber == 0) return 0;
    const int n = libusb_get_string_descriptor_ascii(
        handle, descriptor->iSerialNumber, reinterpret_cast<unsigned char*>(text), capacity);
    if (n < 0) return n;
    const int length = n < capacity ? n : capacity - 1;
    text[length] = '\0';
    return length;
}
