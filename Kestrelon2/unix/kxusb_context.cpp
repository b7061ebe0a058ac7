// The process-wide libusb context. It is made on first use and ended on request, so that
// a module that left the bus and came back is seen afresh; it is never ended under a
// transport record or an enumeration that still uses it.
#include "kxusb_internal.h"

#include <mutex>

#ifndef KX_USB_VENDOR_ID
#error "KX_USB_VENDOR_ID must be set by the build"
#endif

namespace {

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

libusb_device_handle* kxusb_open_module(libusb_device* dev, libusb_device_descriptor* descriptor)
{
    if (libusb_get_device_descriptor(dev, descriptor) != LIBUSB_SUCCESS) return nullptr;
    if (!kxusb_is_kestrelon_ids(descriptor->idVendor, descriptor->idProduct)) return nullptr;
    libusb_device_handle* handle = nullptr;
    return libusb_open(dev, &handle) == LIBUSB_SUCCESS ? handle : nullptr;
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
