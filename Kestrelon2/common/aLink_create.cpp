// Creating links: over each direct transport (USB, TCP/IP, serial) and over a caller's
// stream, each through one path that initialises, starts (and syncs) a link before others
// may share it. Client links through a link server are made in server/aLink_served.cpp.
#include "aLinkManagerInternal.h"

#include "aPlatform.h"
#include "aStreamsocket.h"

namespace {

// The stream of a USB link: key 0 is the module's serial number.
aErr sMakeUSBStream(uint32_t serialNumber, uint32_t, uint32_t, aStreamRef* stream)
{
    return aPlatform_Backend.openUSBStream(serialNumber, nullptr, stream);
}

// The stream of a TCP/IP link: key 1 is the address, key 2 the port.
aErr sMakeTCPIPStream(uint32_t, uint32_t address, uint32_t port, aStreamRef* stream)
{
    return aStream_CreateSocket(address, uint16_t(port), stream);
}

} // namespace

// Only once started (and synced) is the entry published: a create of the same key
// meanwhile does not share a link that may still fail.
aLinkRef aLink_CreateOverInternal(linkType kind, uint32_t key0, uint32_t key1, uint32_t key2,
                                  aStreamRef stream, bool sync, aLinkStreamMaker makeStream,
                                  aErr* why)
{
    aErr unused = aErrNone;
    aErr& reason = why ? *why : unused;
    reason = aErrResource;
    aLinkRef id = aLinkTable_Add(kind, key0, key1, key2, makeStream);
    if (!id) {
        aStream_Destroy(&stream);
        return 0;
    }
    if (aLink_Init(id, stream) != id) {
        aStream_Destroy(&stream);
        aLink_Destroy(&id);
        return 0;
    }
    aErr e = aLink_Start(id);
    // A stream that opened but whose link never syncs has a module that does not answer
    // (or answers what cannot be framed): a time-out, not a busy device.
    if (e == aErrNone && sync) {
        e = aLink_Sync(id);
        if (e == aErrNotReady) e = aErrTimeout;
    }
    if (e == aErrNone && !aLinkTable_Publish(id)) e = aErrResource;
    if (e != aErrNone) {
        reason = e;
        aLink_Destroy(&id);
        return 0;
    }
    reason = aErrNone;
    return id;
}

aLinkRef aLink_CreateUSB(uint32_t serialNumber, aErr* why)
{
    return aLink_CreateUSBAt(serialNumber, nullptr, why);
}

aLinkRef aLink_CreateUSBAt(uint32_t serialNumber, const char* portPath, aErr* why)
{
    aErr unused = aErrNone;
    aErr& reason = why ? *why : unused;
    reason = aErrConnection;
    bool refused = false;
    const aLinkRef existing = aLinkTable_AddUseByKey(USB, serialNumber, &refused);
    if (refused) return 0;
    if (existing) {
        reason = aErrNone;
        return existing;
    }
    aStreamRef stream = nullptr;
    // The first open takes the device at portPath; a reopen after a re-enumeration looks
    // for the serial number on any port.
    reason = aPlatform_Backend.openUSBStream(serialNumber, portPath, &stream);
    if (reason != aErrNone) return 0;
    return aLink_CreateOverInternal(USB, serialNumber, 0, 0, stream, true, sMakeUSBStream, why);
}

aLinkRef aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port, aErr* why)
{
    aErr unused = aErrNone;
    aErr& reason = why ? *why : unused;
    reason = aErrConnection;
    bool refused = false;
    const aLinkRef existing = aLinkTable_AddUseByKey(TCPIP, serialNumber, &refused);
    if (refused) return 0;
    if (existing) {
        reason = aErrNone;
        return existing;
    }
    aStreamRef stream = nullptr;
    reason = sMakeTCPIPStream(serialNumber, address, port, &stream);
    if (reason != aErrNone) return 0;
    return aLink_CreateOverInternal(TCPIP, serialNumber, address, port, stream, false,
                                    sMakeTCPIPStream, why);
}

aLinkRef aLink_CreateSerial(uint32_t identifier, const char* path, uint32_t baudRate, aErr* why)
{
    aErr unused = aErrNone;
    aErr& reason = why ? *why : unused;
    reason = aErrParam;
    if (!path) return 0;
    const aLinkRef existing = aLinkTable_AddUseByKey(SERIAL, identifier, nullptr);
    if (existing) {
        reason = aErrNone;
        return existing;
    }
    // The keys do not hold the path: a serial link is not made again by reset.
    aStreamRef stream = nullptr;
    reason = aPlatform_Backend.openSerialStream(path, baudRate, &stream);
    if (reason != aErrNone) return 0;
    return aLink_CreateOverInternal(SERIAL, identifier, 0, 0, stream, false, nullptr, why);
}

aLinkRef aLink_Create(aStreamRef stream)
{
    if (!stream) return 0;
    return aLink_CreateOverInternal(INVALID, aLINK_KEY_OWN_STREAM, 0, 0, stream, false, nullptr);
}
