// Owning pointer for a packet, released with aPacket_Destroy: how C++ code of the library
// (and its tests) holds a packet across early returns.
#ifndef KESTRELON2_APACKETPTR_H
#define KESTRELON2_APACKETPTR_H

#include "aPacket.h"

#include <memory>

struct aPacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using aPacketPtr = std::unique_ptr<aPacket, aPacketDeleter>;

#endif
