// Owning pointer for a library packet, released with aPacket_Destroy.
#ifndef TESTS_SUPPORT_PACKETPTR_H
#define TESTS_SUPPORT_PACKETPTR_H

#include "aPacket.h"

#include <memory>

namespace testsupport {

struct PacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

} // namespace testsupport

#endif
