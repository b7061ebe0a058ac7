// Link input: arbitrary bytes through the packet parser, as the link reader feeds it
// (reset after every complete packet and after every error). Each complete packet must
// reproduce exactly the bytes that formed it, and the payload classifiers must accept it.
#include "aPacket.h"
#include "aUEI.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    aPacket* packet = aPacket_Create();
    if (packet == NULL) {
        return 0;
    }
    size_t start = 0; // offset of the first byte of the packet being assembled
    for (size_t i = 0; i < size; ++i) {
        const aErr err = aPacket_AddByte(packet, data[i]);
        if (err != aErrNone) {
            if (err != aErrPacket && err != aErrOverrun) {
                abort();
            }
            aPacket_Reset(packet);
            start = i + 1;
            continue;
        }
        if (!aPacket_IsComplete(packet)) {
            continue;
        }
        uint8_t wire[aPACKET_MAX_WIRE];
        size_t length = 0;
        if (aPacket_GetBytes(packet, wire, sizeof(wire), &length) != aErrNone ||
            length != i + 1 - start || memcmp(wire, data + start, length) != 0) {
            abort();
        }
        aPacket* copy = aPacket_Copy(packet);
        if (copy == NULL || !aPacket_IsComplete(copy)) {
            abort();
        }
        (void)aUEI_isStreamPacket(copy);
        (void)aUEI_getBytesSequence(copy);
        (void)aUEI_getBytesContinue(copy);
        aPacket_Destroy(&copy);
        aPacket_Reset(packet);
        start = i + 1;
    }
    aPacket_Destroy(&packet);
    return 0;
}
