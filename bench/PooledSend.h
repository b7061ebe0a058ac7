// Sends many one-way packets through a link with pooling on, as fast as the link takes them:
// the caller's puts wait while the outbound queue is near its ceiling (a put beyond it would
// empty the queue).
#ifndef BENCH_POOLEDSEND_H
#define BENCH_POOLEDSEND_H

#include "VirtualModule.h"

#include "aLink.h"
#include "aLinkManagerInternal.h"

#include <chrono>
#include <thread>

namespace bench {

constexpr size_t kQueueHighWater = 800;                 // below the queue's 1000-packet ceiling
constexpr uint8_t kSinkCommand = testsupport::kCmdSink; // counted, never answered

// Puts count copies of a packet of size wire bytes (at least 3) to address, whose first
// data byte is kSinkCommand, with pooling on.
inline void sendPooledSinkPackets(aLinkRef link, uint8_t address, size_t size, uint32_t count)
{
    aLink_EnablePooledPackets(link, true);
    const aPacketFifoHandle outbound = aLinkHold(link).outbound();
    uint8_t data[aPACKET_MAX_DATA];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = uint8_t(i + 1);
    data[0] = kSinkCommand;
    aPacket* p = aPacket_CreateWithData(address, uint8_t(size - 2), data);
    for (uint32_t i = 0; i < count; ++i) {
        while (aPacketFifo_GetLength(outbound) > kQueueHighWater)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        aLink_PutPacket(link, p);
    }
    aPacket_Destroy(&p);
}

} // namespace bench

#endif
