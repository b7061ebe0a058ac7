// USB stream over the USB transport.
#include "unix_streamusb.h"

#include "kxusb_driver.h"

#include <stdio.h>

#include <new>

namespace {

struct USBStream {
    uint32_t check;
    uint32_t serialNumber;
    kxusb_handle device;
};

// Turns a callback's reference back into the record, or null when the check word does not match;
// the callbacks answer null with aErrParam.
USBStream* sRecord(void* ref)
{
    USBStream* s = static_cast<USBStream*>(ref);
    return (s && s->check == aSTREAM_USB_CHECK) ? s : nullptr;
}

aErr sGet(uint8_t* byte, void* ref)
{
    USBStream* s = sRecord(ref);
    return s ? kxusb_get_from_device(s->device, byte) : aErrParam;
}

aErr sPut(const uint8_t* byte, void* ref)
{
    USBStream* s = sRecord(ref);
    return s ? kxusb_write_to_device(s->device, byte, 1) : aErrParam;
}

aErr sWrite(const uint8_t* data, size_t length, void* ref)
{
    USBStream* s = sRecord(ref);
    return s ? kxusb_write_to_device(s->device, data, length) : aErrParam;
}

void sWake(void* ref)
{
    USBStream* s = sRecord(ref);
    if (s) kxusb_wake(s->device);
}

aErr sDelete(void* ref)
{
    USBStream* s = sRecord(ref);
    if (!s) return aErrParam;
    const aErr closed = kxusb_close_kestrelon_device(s->device);
    // The libusb path reports aErrMode for a device that is not open (already closed).
    if (closed != aErrNone && closed != aErrMode) return closed;
    kxusb_destroy(&s->device);
    s->check = aCHECK_DEAD;
    delete s;
    return aErrNone;
}

} // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRef* stream)
{
    return aStream_CreateUSBAt(serialNumber, nullptr, stream);
}

aErr aStream_CreateUSBAt(uint32_t serialNumber, const char* portPath, aStreamRef* stream)
{
    if (stream) *stream = nullptr;
    if (serialNumber == 0 || !stream) return aErrParam;
    USBStream* s = new (std::nothrow) USBStream();
    if (!s) return aErrMemory;
    s->check = aSTREAM_USB_CHECK;
    s->serialNumber = serialNumber;
    s->device = kxusb_create_usb(!kxusb_is_kernel_driver_installed(serialNumber));
    if (!s->device) {
        delete s;
        return aErrResource;
    }
    char text[KXUSB_SERIAL_TEXT_SIZE];
    snprintf(text, sizeof text, "%08X", serialNumber);
    const aErr opened = kxusb_open_kestrelon_device(s->device, text, portPath);
    if (opened != aErrNone) {
        kxusb_destroy(&s->device);
        delete s;
        return opened;
    }
    *stream = aStream_Create(sGet, sPut, sWrite, sDelete, s);
    if (!*stream) {
        kxusb_destroy(&s->device);
        delete s;
        return aErrMemory;
    }
    aStream_SetWakeProc(*stream, sWake);
    return aErrNone;
}
