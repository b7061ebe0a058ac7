// The platform back-end: one table of the procedures through which the portable core makes
// the streams that need the operating system (USB, serial port, file) and enumerates the
// modules this host can see. The platform layer defines the table (aPlatform_Backend); the
// core only calls through it and never includes the platform's own headers.
//
// Every entry is filled; none may be NULL. Streams are handed over in *stream (must not be
// NULL), which every entry sets to NULL on entry and writes only on success; counts come
// back as results, codes as aErr.
#ifndef KESTRELON2_APLATFORM_H
#define KESTRELON2_APLATFORM_H

#include "aError.h"
#include "aStream.h"
#include "discover.h"

#include <stdint.h>

struct aPlatformBackend {
    // Opens the module with serialNumber on USB at portPath (may be NULL or empty: any port;
    // the port path USB discovery writes into a USB record's port_name) and returns a stream
    // over it. Blocks while the device opens; any thread. aErrParam: serialNumber 0;
    // aErrMemory: no memory;
    // aErrResource: the transport could not be made; any open error of the transport
    // (aErrNotFound, aErrBusy: held by another program, aErrPermission: this user may not
    // open the device, ...).
    aErr (*openUSBStream)(uint32_t serialNumber, const char* portPath, aStreamRef* stream);

    // Opens the serial port at path (must not be NULL) at baudRate, 8N1, wrapped in the
    // packetized stream that frames link packets. Blocks while the port opens; any thread.
    // aErrParam: a rate the port layer does not offer; aErrNotFound, aErrPermission,
    // aErrBusy (held by another opener), aErrIO, aErrResource: as the port could not be
    // opened or framed.
    aErr (*openSerialStream)(const char* path, uint32_t baudRate, aStreamRef* stream);

    // Opens the file at path (may be NULL: aErrResource) for reading byte by byte (write
    // false) or for appending (write true). Does not block beyond the open; any thread.
    // aErrResource: any failure.
    aErr (*openFileStream)(const char* path, bool write, aStreamRef* stream);

    // Offers each module on USB to callback (must not be NULL) with ref, and returns how many
    // the callback counted. Blocks for the bus walk on the caller's thread (any thread).
    uint8_t (*enumerateUSB)(aDiscoveryCallback callback, void* ref);

    // Asks the modules on the network (through networkInterface, IPv4 in network byte
    // order; 0 and 127.0.0.1 mean every interface) and offers each reply to callback (must
    // not be NULL) with ref; returns how many the callback counted. Blocks on the caller's
    // thread until the network stays quiet (aDISCOVERY_TCPIP_QUIET_MS, at most
    // aDISCOVERY_TCPIP_LIMIT_MS). Any thread; calls from several threads run one after
    // another, since the replies all come to one port.
    uint8_t (*enumerateTCPIP)(aDiscoveryCallback callback, void* ref, uint32_t networkInterface);

    // Fills list (may be NULL: then 0) with up to max IPv4 addresses (network byte order) of
    // this host's interfaces and returns how many; negative when they cannot be read.
    // Does not block; any thread.
    int (*listIPv4Interfaces)(uint32_t* list, uint32_t max);
};

// The platform layer's table; defined once, by the platform the library is built for.
extern const aPlatformBackend aPlatform_Backend;

#endif
