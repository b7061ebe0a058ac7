// Networked discovery replies: any loopback datagram or beacon payload a peer may send. Only a
// 128-byte image of a networked kind served by a link server (and, in loopback discovery, one
// naming 127.0.0.1) is taken, byte for byte; anything else leaves the record as it was.
#include "discover_nodara.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu; // 127.0.0.1 in network byte order

uint32_t sWord(const uint8_t* b)
{
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint32_t requiredAddresses[] = {0u, kLoopback};
    for (const uint32_t required : requiredAddresses) {
        linkSpec spec;
        memset(&spec, 0xA5, sizeof spec);
        const linkSpec before = spec;
        const bool read = aDiscovery_ReadNodaraReply(data, size, required, &spec);
        bool wanted = size == LINKSPEC_SIZE;
        if (wanted) {
            const uint32_t type = sWord(data);
            const uint32_t address = sWord(data + 24);
            wanted = type >= NODARA_USB && type <= NODARA_SERIAL &&
                     (required == 0 || address == required);
        }
        if (read != wanted) abort();
        if (read ? memcmp(&spec, data, LINKSPEC_SIZE) != 0
                 : memcmp(&spec, &before, sizeof spec) != 0)
            abort();
    }
    return 0;
}
