// TCP/IP discovery replies: any datagram a host on the network may send to the listener.
// Short ones are refused; the others fill exactly the fields they carry.
#include "discover.h"

#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    linkSpec spec;
    memset(&spec, 0xA5, sizeof spec);
    const linkSpec before = spec;
    const bool read = aDiscovery_ReadTCPIPReply(data, size, 0x0200A8C6u, &spec);
    if (read != (size >= aDISCOVERY_TCPIP_MIN_REPLY)) abort();
    if (!read) {
        if (memcmp(&spec, &before, sizeof spec) != 0) abort();
        return 0;
    }
    if (spec.type != TCPIP || spec.module != data[1] || spec.router != spec.module) abort();
    if (spec.serial_num != spec.router_serial_num || spec.ip_port > 0xFFFF) abort();
    if (spec.ip_address != 0x0200A8C6u) abort();
    if (size <= aDISCOVERY_TCPIP_MODEL_OFFSET ? spec.model != 0xFF
                                              : spec.model != data[aDISCOVERY_TCPIP_MODEL_OFFSET])
        abort();
    return 0;
}
