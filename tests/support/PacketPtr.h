// Owning pointer for a library packet, released with aPacket_Destroy (the library's own).
#ifndef TESTS_SUPPORT_PACKETPTR_H
#define TESTS_SUPPORT_PACKETPTR_H

#include "aPacketPtr.h"

namespace testsupport {

using PacketDeleter = aPacketDeleter;
using PacketPtr = aPacketPtr;

} // namespace testsupport

#endif
