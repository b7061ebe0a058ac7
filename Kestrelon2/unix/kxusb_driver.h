// USB transport: finds one module on the USB bus by its serial number, opens it and moves
// bytes to and from it, either through the maker's kernel driver node
// ("/dev/kestrelon.%08X") or directly through libusb on the module's vendor interface.
// One libusb context serves the whole process.
//
// A transport record is used by one reading thread (kxusb_get_from_device) and one writing
// thread (kxusb_write_to_device) at the same time; everything else (open, close, destroy)
// runs while neither is active.
#ifndef KESTRELON2_KXUSB_DRIVER_H
#define KESTRELON2_KXUSB_DRIVER_H

#include "aError.h"

#include <stddef.h>
#include <stdint.h>

struct libusb_context;

#define KXUSB_KERNEL_NODE_FORMAT "/dev/kestrelon.%08X"
#define KXUSB_SERIAL_TEXT_SIZE 9       // eight hexadecimal digits and the NUL
#define KXUSB_PRODUCT_ID_LIMIT 0x8000u // module product identifiers are below this
#define KXUSB_INTERFACE_CLASS 0xFF
#define KXUSB_INTERFACE_SUBCLASS 0x88
#define KXUSB_INTERFACE_PROTOCOL 0x10
#define KXUSB_RECEIVE_SIZE 1024            // bytes fetched per IN transfer
#define KXUSB_READ_TIMEOUT_MS 1000         // longest an IN transfer waits
#define KXUSB_WRITE_TIMEOUT_MS 50          // longest one OUT transfer waits
#define KXUSB_WRITE_FAILURES 10            // failed OUT transfers before a write gives up
#define KXUSB_TOLERATED_ERRORS 4           // consecutive I/O errors tolerated; the next one fails
#define KXUSB_KERNEL_WRITE_TIMEOUT_MS 1000 // longest one kernel-node write waits for room
#define KXUSB_KERNEL_IDLE_WAIT_MS 100      // longest a kernel-node read waits for a byte

// Record states.
enum {
    kKxusbStateCreated = 1,
    kKxusbStateClosed = 2,
    kKxusbStateOpening = 3,
    kKxusbStateReady = 4,
    kKxusbStateFailed = 5,
};

typedef struct kxusb_device* kxusb_handle;

// The family's USB vendor identifier (a build setting).
uint16_t kxusb_vendor_id(void);

// True when the vendor and product identifiers are those of a module of the family.
bool kxusb_is_kestrelon_ids(uint16_t vendorId, uint16_t productId);

// True when the kernel driver's node for serialNumber exists.
bool kxusb_is_kernel_driver_installed(uint32_t serialNumber);

// New record in the created state, on the libusb path (useLibusb) or the kernel-driver path.
// The libusb path makes sure the shared context exists. NULL when memory runs out or the
// context cannot be made.
kxusb_handle kxusb_create_usb(bool useLibusb);

// Opens the module whose serial text (eight upper-case hexadecimal digits; must not be NULL)
// is given, by the record's path. portPath (may be NULL or empty: any port) narrows the
// libusb path to the device at that port path ("1-4.2"), which tells apart modules sharing a
// serial number (loaders); the kernel driver's nodes are named by serial number alone.
// libusb path: aErrMode (kernel record), aErrResource (record not created), aErrNotFound (no
// such module), aErrConfiguration (no vendor interface with an IN and an OUT endpoint, or an
// OUT endpoint whose packet size is 0), aErrBusy (claimed elsewhere or gone), aErrPermission
// (the module's device node may not be opened by this user, or its interface not claimed),
// aErrUnknown (other claim failure), aErrMemory (no transfer for reads).
// kernel path: aErrMode (libusb record), aErrBusy (node busy), aErrPermission (the node may
// not be opened by this user), aErrIO (other failure).
// aErrParam: bad record or NULL text.
aErr kxusb_open_kestrelon_device(kxusb_handle device, const char* serialText,
                                 const char* portPath = nullptr);

// Writes length bytes of data (must not be NULL unless length is 0) by the record's path.
// libusb: aErrConnection (closed), aErrNotReady (not yet open), aErrWrite (bytes left after
// KXUSB_WRITE_FAILURES failed transfers), aErrIO (failed device, or the fifth I/O error in a
// row; the four before are reported as aErrNone). kernel: aErrIO (a failure, or the node
// did not take everything within KXUSB_KERNEL_WRITE_TIMEOUT_MS). aErrParam: bad record.
aErr kxusb_write_to_device(kxusb_handle device, const uint8_t* data, size_t length);

// Delivers one byte (byte must not be NULL) by the record's path. Waits at most
// KXUSB_READ_TIMEOUT_MS (libusb) or KXUSB_KERNEL_IDLE_WAIT_MS (kernel) for input.
// aErrNotReady: nothing arrived (also for the first four I/O errors in a row on libusb);
// aErrConnection (closed); aErrIO (failed device, fifth I/O error in a row, kernel read
// failure); aErrParam: bad record.
aErr kxusb_get_from_device(kxusb_handle device, uint8_t* byte);

// Ends a read's wait for input early (it answers aErrNotReady), or makes the next read
// that would wait answer at once: the kernel path through an eventfd, the libusb path by
// cancelling the IN transfer. Any thread, while the record is open; bad records are ignored.
void kxusb_wake(kxusb_handle device);

// Closes the device by the record's path. libusb: aErrMode when the record is on the other
// path or has no open handle. kernel: aErrNone when already closed, aErrCancel when the
// close fails. aErrParam: bad record.
aErr kxusb_close_kestrelon_device(kxusb_handle device);

// Closes a still-open libusb handle, frees the record and nulls *device.
// aErrParam: device NULL or *device NULL or invalid.
aErr kxusb_destroy(kxusb_handle* device);

// The record's state (0 for a bad record).
int kxusb_state(kxusb_handle device);

// The process-wide libusb context, made under its lock on first use; NULL when libusb
// cannot be initialised. Kestrelon_libusb_init is the same call.
struct libusb_context* Kestrelon_libusb_context(void);
struct libusb_context* Kestrelon_libusb_init(void);

// Ends the shared context so that the next use makes a fresh one (a new view of the bus).
// Skipped while any libusb transport record exists, since those still use the context:
// aErrBusy then; aErrNone otherwise.
aErr Kestrelon_libusb_exit(void);

// Makes the next enumeration see the bus as it is now without taking the shared context from
// a transport record or an enumeration that uses it. When nothing uses it, it is ended (as
// Kestrelon_libusb_exit does) and the next use makes a fresh one, which scans the bus anew;
// otherwise it is kept and its device list re-read, which takes in every arrival and
// departure libusb's device monitor has seen. *renewed (may be NULL) is set to whether the
// context was ended. aErrNone, or aErrIO when the kept context's list cannot be read.
aErr Kestrelon_libusb_refresh(bool* renewed);

#endif
