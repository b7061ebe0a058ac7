// Inside the USB transport: the transport record and the helpers its two paths and USB
// discovery share. Not for applications.
#ifndef KESTRELON2_KXUSB_INTERNAL_H
#define KESTRELON2_KXUSB_INTERNAL_H

#include "aCheck.h"
#include "kxusb_driver.h"

#include <libusb.h>

#include <atomic>

struct kxusb_device {
    uint32_t check;
    bool useLibusb; // path: libusb (true) or kernel driver (false)
    char serialText[KXUSB_SERIAL_TEXT_SIZE];
    libusb_device_handle* handle;
    std::atomic<int> state; // shared by the reading and the writing thread
    int interfaceNumber;
    uint8_t outEndpoint;
    uint8_t inEndpoint;
    uint8_t receive[KXUSB_RECEIVE_SIZE]; // reading thread only
    size_t receivePosition;
    size_t receiveCount;
    uint16_t inMaxPacket;
    uint16_t outMaxPacket;
    std::atomic<uint8_t> errorCount; // consecutive I/O errors
    // libusb path: the IN transfer a read waits on (reading thread; made on the first read,
    // freed by close) and what lets a wake end that wait: a wake sets wakeRequested and
    // cancels the transfer while inFlight.
    libusb_transfer* inTransfer;
    std::atomic<bool> inFlight;
    std::atomic<bool> wakeRequested;
    int kernelFd;      // kernel path; -1 when closed
    int kernelWakeFd;  // kernel path: eventfd that ends a read's wait; -1
    bool holdsContext; // counted as a user of the shared context
};

// The shared context for one user: made on first use, kept until released. Every holder
// (transport records, an enumeration in progress) releases exactly once. NULL on failure
// (nothing to release then).
libusb_context* kxusb_context_acquire(void);
void kxusb_context_release(void);

// Opens dev when its descriptor (read into *descriptor) is a module of the family; NULL when
// it is not one or cannot be opened. *rc (may be NULL) receives libusb's result of the open
// (LIBUSB_ERROR_NOT_FOUND for a device that is not a module; LIBUSB_ERROR_ACCESS when the
// device node may not be opened).
libusb_device_handle* kxusb_open_module(libusb_device* dev, libusb_device_descriptor* descriptor,
                                        int* rc = nullptr);

// Reads the serial-number string of dev as the kernel keeps it in sysfs (the device's
// "serial" attribute), for a device that may not be opened, into text (capacity bytes,
// NUL-terminated). Returns its length, or -1 when the attribute cannot be read.
int kxusb_read_sysfs_serial(libusb_device* dev, char* text, int capacity);

// Room for a port path: the bus number and seven tiers of hub ports.
#define KXUSB_PORT_PATH_SIZE 64

// Writes dev's place on the host as the kernel names it, "BUS-P1.P2..." (the bus number,
// then the port on each hub from the root), into name (size bytes, NUL-terminated). Leaves
// name empty when the ports are not known or the path does not fit.
void kxusb_port_path(libusb_device* dev, char* name, size_t size);

// Reads the ASCII serial-number string of an open device into text (capacity bytes,
// NUL-terminated). Returns its length, or a negative libusb error.
int kxusb_read_serial(libusb_device_handle* handle, const libusb_device_descriptor* descriptor,
                      char* text, int capacity);

// The kernel-driver path.
aErr kxusb_kernel_open(kxusb_device* device);
aErr kxusb_kernel_write(kxusb_device* device, const uint8_t* data, size_t length);
aErr kxusb_kernel_get(kxusb_device* device, uint8_t* byte);
aErr kxusb_kernel_close(kxusb_device* device);
// Ends a kernel-node read's wait for input (any thread).
void kxusb_kernel_wake(kxusb_device* device);

#endif
