// USB stream: a byte stream over the USB transport to one module.
#ifndef KESTRELON2_UNIX_STREAMUSB_H
#define KESTRELON2_UNIX_STREAMUSB_H

#include "aCheck.h"
#include "aStream.h"

// Opens the module with serialNumber (written "%08X") through its kernel-driver node when
// that exists, else through libusb, and returns a stream over it in *stream (must not be
// NULL; set to NULL on entry). get delivers one byte (waiting at most the transport's read
// time-out), put and write send through the transport. Deleting the stream closes the
// device; when the close fails its error is returned and the transport is kept.
// aErrParam: serialNumber 0 or stream NULL; aErrMemory: no memory; aErrResource: the
// transport could not be made; any open error of the transport (aErrNotFound, aErrBusy,
// aErrPermission, ...).
aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRef* stream);
// The same, opening only the module at portPath (may be NULL or empty: any port), the USB
// port path discovery reports ("1-4.2"): modules sharing a serial number (loaders) are told
// apart by it. aErrNotFound when no module with serialNumber is at that port.
aErr aStream_CreateUSBAt(uint32_t serialNumber, const char* portPath, aStreamRef* stream);

#endif
