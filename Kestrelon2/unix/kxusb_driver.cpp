// USB transport records and the libusb path: bulk transfers on the module's vendor
// interface, a receive buffer that serves the link's byte-at-a-time reader, and a
// tolerance for a few consecutive I/O errors before the device counts as failed.
#include "kxusb_internal.h"

#include "aFile.h"

#include <stdio.h>
#include <string.h>

#include <new>

namespace {

// A USB string descriptor is at most 255 bytes long, so no serial string is cut short before
// sLibusbOpen compares it.
constexpr int kSerialStringSize = 256;
constexpr uint8_t kEndpointIn = 0x80;
// Transfer types are 0 control, 1 isochronous, 2 bulk and 3 interrupt, so only 2 and 3 have this
// bit.
constexpr uint8_t kTransferTypeBit = 0x02; // set for bulk and interrupt endpoints

// The public calls pass their handle through here; a null pointer or a wrong check value gives
// nullptr, which they report as aErrParam, or as state 0 in kxusb_state.
kxusb_device* sRecord(kxusb_handle device)
{
    return (device && device->check == KXUSB_CHECK) ? device : nullptr;
}

// Error tolerance, after every libusb read and write: the first KXUSB_TOLERATED_ERRORS
// I/O errors in a row are reported as "nothing happened"; the next one fails the device.
aErr sTolerate(kxusb_device* d, aErr result, bool reading)
{
    // Failure sticks: even a transfer that worked is reported as aErrIO until another open makes
    // the record ready again.
    if (d->state == kKxusbStateFailed) return aErrIO;
    // Any other result ends the run of errors, including aErrNotReady from a quiet read. Both
    // threads share the one count, so a good write also clears errors counted by reads.
    if (result != aErrIO) {
        d->errorCount = 0;
        return result;
    }
    const uint8_t count = uint8_t(d->errorCount + 1);
    d->errorCount = count;
    // With a limit of 4, errors one to four return here and the fifth falls through to the failed
    // state.
    if (count <= KXUSB_TOLERATED_ERRORS) return reading ? aErrNotReady : aErrNone;
    d->state = kKxusbStateFailed;
    return aErrIO;
}

aErr sLibusbClose(kxusb_device* d);

// The state checks shared by reads and writes.
aErr sStateError(int state)
{
    if (state == kKxusbStateClosed) return aErrConnection;
    if (state == kKxusbStateCreated || state == kKxusbStateOpening) return aErrNotReady;
    return aErrIO;
}

// Serves both the claim and the choice of alternate setting in sConfigure.
aErr sClaimError(int rc)
{
    switch (rc) {
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE:
        return aErrBusy;
    case LIBUSB_ERROR_ACCESS:
        return aErrPermission;
    default:
        return aErrUnknown;
    }
}

// Finds the vendor interface of the first configuration and its two endpoints.
aErr sFindInterface(kxusb_device* d, libusb_device* dev, int* altSetting)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(dev, 0, &config) != LIBUSB_SUCCESS) return aErrConfiguration;
    aErr result = aErrConfiguration;
    // The first alternate setting that fits ends both loops, because result becomes aErrNone.
    for (int i = 0; i < config->bNumInterfaces && result != aErrNone; ++i) {
        const libusb_interface& intf = config->interface[i];
        for (int a = 0; a < intf.num_altsetting && result != aErrNone; ++a) {
            const libusb_interface_descriptor& alt = intf.altsetting[a];
            if (alt.bInterfaceClass != KXUSB_INTERFACE_CLASS ||
                alt.bInterfaceSubClass != KXUSB_INTERFACE_SUBCLASS ||
                alt.bInterfaceProtocol != KXUSB_INTERFACE_PROTOCOL)
                continue;
            const libusb_endpoint_descriptor* in = nullptr;
            const libusb_endpoint_descriptor* out = nullptr;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                if (!(ep.bmAttributes & kTransferTypeBit)) continue;
                // The top address bit gives the direction: 0x81 is an IN endpoint, 0x01 an OUT
                // endpoint. If a direction has several, the last one listed is used.
                if (ep.bEndpointAddress & kEndpointIn)
                    in = &ep;
                else
                    out = &ep;
            }
            // An OUT endpoint that takes no bytes per packet would never move data.
            if (!in || !out || out->wMaxPacketSize == 0) continue;
            // The record is filled in only once the whole setting is accepted. The values are
            // copied because in and out point into config, which is freed below.
            d->interfaceNumber = alt.bInterfaceNumber;
            *altSetting = alt.bAlternateSetting;
            d->inEndpoint = in->bEndpointAddress;
            d->outEndpoint = out->bEndpointAddress;
            d->inMaxPacket = in->wMaxPacketSize;
            d->outMaxPacket = out->wMaxPacketSize;
            result = aErrNone;
        }
    }
    libusb_free_config_descriptor(config);
    return result;
}

// With a matching device open: find the interface, claim it and become ready.
aErr sConfigure(kxusb_device* d, libusb_device* dev)
{
    d->state = kKxusbStateOpening;
    int altSetting = 0;
    aErr err = sFindInterface(d, dev, &altSetting);
    if (err == aErrNone) {
        const int rc = libusb_claim_interface(d->handle, d->interfaceNumber);
        err = rc == LIBUSB_SUCCESS ? aErrNone : sClaimError(rc);
        // An interface starts in setting 0, so only another one has to be selected. The endpoints
        // found belong to that setting and cannot be used before it is active.
        if (err == aErrNone && altSetting != 0) {
            const int alt =
                libusb_set_interface_alt_setting(d->handle, d->interfaceNumber, altSetting);
            if (alt != LIBUSB_SUCCESS) {
                libusb_release_interface(d->handle, d->interfaceNumber);
                err = sClaimError(alt);
            }
        }
    }
    // On failure this function closes the handle itself, so sLibusbOpen must not close it again.
    if (err != aErrNone) {
        d->state = kKxusbStateClosed;
        libusb_close(d->handle);
        d->handle = nullptr;
        return err;
    }
    // Bytes left in the buffer from an earlier opening must not reach the new reader.
    d->receivePosition = 0;
    d->receiveCount = 0;
    d->errorCount = 0;
    // Set last, since reads and writes start transfers only in this state and need the fields
    // above.
    d->state = kKxusbStateReady;
    return aErrNone;
}

aErr sLibusbOpen(kxusb_device* d, const char* serialText, const char* portPath)
{
    if (d->state < kKxusbStateCreated) return aErrResource;
    libusb_context* context = Kestrelon_libusb_context();
    libusb_device** list = nullptr;
    const ssize_t count = context ? libusb_get_device_list(context, &list) : -1;
    if (count < 0) return aErrNotFound;
    aErr result = aErrNotFound;
    for (ssize_t i = 0; i < count && result == aErrNotFound; ++i) {
        if (portPath && portPath[0] != '\0') {
            char place[KXUSB_PORT_PATH_SIZE];
            kxusb_port_path(list[i], place, sizeof place);
            if (strcmp(place, portPath) != 0) continue;
        }
        libusb_device_descriptor descriptor;
        int rc = 0;
        libusb_device_handle* handle = kxusb_open_module(list[i], &descriptor, &rc);
        char text[kSerialStringSize];
        if (!handle) {
            // The module is there but this user may not open its node (no udev rule).
            if (rc == LIBUSB_ERROR_ACCESS &&
                kxusb_read_sysfs_serial(list[i], text, sizeof text) > 0 &&
                strcmp(text, serialText) == 0)
                result = aErrPermission;
            continue;
        }
        if (kxusb_read_serial(handle, &descriptor, text, sizeof text) <= 0 ||
            strcmp(text, serialText) != 0) {
            libusb_close(handle);
            continue;
        }
        d->handle = handle;
        snprintf(d->serialText, sizeof d->serialText, "%s", serialText);
        result = sConfigure(d, list[i]);
    }
    libusb_free_device_list(list, 1);
    // The IN transfer is made here, before any reader or waker can see the record.
    if (result == aErrNone && !d->inTransfer) d->inTransfer = libusb_alloc_transfer(0);
    if (result == aErrNone && !d->inTransfer) {
        sLibusbClose(d);
        result = aErrMemory;
    }
    return result;
}

aErr sLibusbWrite(kxusb_device* d, const uint8_t* data, size_t length)
{
    // Read once, so that the test and the error code agree even if the reading thread changes the
    // state in between.
    const int state = d->state;
    if (state != kKxusbStateReady) return sStateError(state);
    aErr result = aErrNone;
    size_t sent = 0;
    int failures = 0;
    // Failures add up over the whole call and a good transfer does not reset them; ten time-outs
    // of 50 ms cost about half a second.
    while (sent < length && failures < KXUSB_WRITE_FAILURES) {
        size_t chunk = length - sent;
        // With 512-byte packets, 1000 bytes go out as 511 and then 489; with 64-byte packets, in
        // pieces of up to 64.
        if (chunk > d->outMaxPacket) chunk = d->outMaxPacket;
        // A transfer of exactly 512 bytes would need a zero-length packet after it.
        if (chunk == 512) chunk = 511;
        int moved = 0;
        const int rc =
            libusb_bulk_transfer(d->handle, d->outEndpoint, const_cast<uint8_t*>(data + sent),
                                 int(chunk), &moved, KXUSB_WRITE_TIMEOUT_MS);
        // A transfer that timed out may still have moved bytes; they are counted so that the retry
        // does not send them twice.
        if (moved > 0) sent += size_t(moved);
        if (rc == LIBUSB_SUCCESS && moved > 0) continue;
        ++failures; // includes a transfer that moved nothing
        // A stalled endpoint refuses transfers until its halt is cleared, so this must come before
        // the next attempt.
        if (rc == LIBUSB_ERROR_PIPE &&
            libusb_clear_halt(d->handle, d->outEndpoint) != LIBUSB_SUCCESS)
            result = aErrIO;
        if (rc == LIBUSB_ERROR_NO_DEVICE) break;
    }
    // Missing bytes outrank a failed halt clearing: aErrWrite passes through sTolerate unchanged,
    // whereas aErrIO could be reported as success.
    if (sent < length) result = aErrWrite;
    return result;
}

// Runs on whichever thread handles libusb's events (the reader, or a writer inside its own
// transfer); the reader looks at the flag between its own rounds of event handling.
void LIBUSB_CALL sInDone(libusb_transfer* transfer)
{
    __atomic_store_n(static_cast<int*>(transfer->user_data), 1, __ATOMIC_RELEASE);
}

// One IN transfer into the receive buffer, as libusb_bulk_transfer would do it, except that
// a wake cancels it. Returns libusb's code for the outcome (a cancel by a wake reads as a
// time-out) and the bytes received in *received.
int sReceive(kxusb_device* d, int* received)
{
    *received = 0;
    libusb_context* context = Kestrelon_libusb_context();
    if (!d->inTransfer || !context) return LIBUSB_ERROR_NO_MEM;
    libusb_transfer* t = d->inTransfer;
    int completed = 0;
    libusb_fill_bulk_transfer(t, d->handle, d->inEndpoint, d->receive, KXUSB_RECEIVE_SIZE, sInDone,
                              &completed, KXUSB_READ_TIMEOUT_MS);
    const int submitted = libusb_submit_transfer(t);
    if (submitted != LIBUSB_SUCCESS) return submitted;
    d->inFlight = true;
    // A wake that came before the flag was set finds nothing to cancel: cancelled here.
    if (d->wakeRequested) libusb_cancel_transfer(t);
    while (!__atomic_load_n(&completed, __ATOMIC_ACQUIRE)) {
        if (libusb_handle_events_completed(context, &completed) < 0) {
            libusb_cancel_transfer(t);
            continue;
        }
    }
    d->inFlight = false;
    d->wakeRequested = false;
    *received = t->actual_length;
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_CANCELLED:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

aErr sLibusbGet(kxusb_device* d, uint8_t* byte)
{
    if (d->receivePosition >= d->receiveCount) {
        const int state = d->state;
        if (state != kKxusbStateReady) return sStateError(state);
        if (d->wakeRequested.exchange(false)) return aErrNotReady;
        int received = 0;
        const int rc = sReceive(d, &received);
        if (rc == LIBUSB_ERROR_PIPE) {
            libusb_clear_halt(d->handle, d->inEndpoint);
            return aErrNotReady;
        }
        if (rc == LIBUSB_ERROR_TIMEOUT && received <= 0) return aErrNotReady;
        if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_TIMEOUT) return aErrIO;
        if (received <= 0) return aErrNotReady;
        d->receivePosition = 0;
        d->receiveCount = size_t(received);
    }
    *byte = d->receive[d->receivePosition++];
    return aErrNone;
}

aErr sLibusbClose(kxusb_device* d)
{
    if (!d->handle) return aErrMode;
    // No read runs now, so the IN transfer is not in flight.
    if (d->inTransfer) libusb_free_transfer(d->inTransfer);
    d->inTransfer = nullptr;
    libusb_release_interface(d->handle, d->interfaceNumber);
    libusb_close(d->handle);
    d->handle = nullptr;
    d->state = kKxusbStateClosed;
    d->interfaceNumber = 0;
    d->inEndpoint = 0;
    d->outEndpoint = 0;
    return aErrNone;
}

} // namespace

int kxusb_state(kxusb_handle device)
{
    kxusb_device* d = sRecord(device);
    return d ? int(d->state) : 0;
}

bool kxusb_is_kernel_driver_installed(uint32_t serialNumber)
{
    char path[64];
    // Serial 0x1F gives "/dev/kestrelon.0000001F". Only the node's presence is tested; it is not
    // opened.
    snprintf(path, sizeof path, KXUSB_KERNEL_NODE_FORMAT, serialNumber);
    return aFile_Exists(path);
}

kxusb_handle kxusb_create_usb(bool useLibusb)
{
    kxusb_device* d = new (std::nothrow) kxusb_device();
    if (!d) return nullptr;
    d->check = KXUSB_CHECK;
    d->useLibusb = useLibusb;
    d->state = kKxusbStateCreated;
    d->kernelFd = -1;
    d->kernelWakeFd = -1;
    if (useLibusb) {
        if (!kxusb_context_acquire()) {
            d->check = aCHECK_DEAD;
            delete d;
            return nullptr;
        }
        d->holdsContext = true;
    }
    return d;
}

aErr kxusb_open_kestrelon_device(kxusb_handle device, const char* serialText, const char* portPath)
{
    kxusb_device* d = sRecord(device);
    if (!d || !serialText) return aErrParam;
    if (!d->useLibusb) {
        snprintf(d->serialText, sizeof d->serialText, "%s", serialText);
        return kxusb_kernel_open(d);
    }
    return sLibusbOpen(d, serialText, portPath);
}

aErr kxusb_write_to_device(kxusb_handle device, const uint8_t* data, size_t length)
{
    kxusb_device* d = sRecord(device);
    if (!d || (!data && length > 0)) return aErrParam;
    // The kernel path bypasses sTolerate, so its first I/O error reaches the caller.
    if (!d->useLibusb) return kxusb_kernel_write(d, data, length);
    return sTolerate(d, sLibusbWrite(d, data, length), false);
}

aErr kxusb_get_from_device(kxusb_handle device, uint8_t* byte)
{
    kxusb_device* d = sRecord(device);
    if (!d || !byte) return aErrParam;
    if (!d->useLibusb) return kxusb_kernel_get(d, byte);
    return sTolerate(d, sLibusbGet(d, byte), true);
}

void kxusb_wake(kxusb_handle device)
{
    kxusb_device* d = sRecord(device);
    if (!d) return;
    if (!d->useLibusb) {
        kxusb_kernel_wake(d);
        return;
    }
    d->wakeRequested = true;
    if (d->inFlight && d->inTransfer) libusb_cancel_transfer(d->inTransfer);
}

aErr kxusb_close_kestrelon_device(kxusb_handle device)
{
    kxusb_device* d = sRecord(device);
    if (!d) return aErrParam;
    if (!d->useLibusb) return kxusb_kernel_close(d);
    return sLibusbClose(d);
}

aErr kxusb_destroy(kxusb_handle* device)
{
    if (!device) return aErrParam;
    kxusb_device* d = sRecord(*device);
    if (!d) return aErrParam;
    if (d->useLibusb && d->handle) sLibusbClose(d);
    if (!d->useLibusb && d->kernelFd >= 0) kxusb_kernel_close(d);
    if (d->holdsContext) kxusb_context_release();
    d->check = aCHECK_DEAD;
    delete d;
    *device = nullptr;
    return aErrNone;
}
