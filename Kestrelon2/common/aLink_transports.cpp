// The stream behind each kind of link. The USB transport and the link server's client
// stream are not part of this build yet; their links fail to create with aErrUnimplemented.
#include "aLinkManagerInternal.h"

#include "aStreamsocket.h"

aErr aLink_MakeUSBStream(uint32_t serialNumber, aStreamRef* stream)
{
    (void)serialNumber;
    if (stream) *stream = nullptr;
    return aErrUnimplemented;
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
