// The stream behind each kind of link. The link server's client stream is not part of this
// build yet; client links fail to create with aErrUnimplemented.
#include "aLinkManagerInternal.h"

#include "aStreamsocket.h"
#include "unix_streamusb.h"

aErr aLink_MakeUSBStream(uint32_t serialNumber, aStreamRef* stream)
{
    return aStream_CreateUSB(serialNumber, stream);
}

aErr aLink_MakeTCPIPStream(uint32_t address, uint16_t port, aStreamRef* stream)
{
    return aStream_CreateSocket(address, port, stream);
}

aErr aLink_MakeClientStream(uint32_t address, uint16_t port, aStreamRef* stream)
{
    (void)address;
    (void)port;
    if (stream) *stream = nullptr;
    return aErrUnimplemented;
}
