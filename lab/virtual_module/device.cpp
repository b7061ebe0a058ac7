/*
 * Builds a device's starting state: the finished identity seeds the factory settings, and live and
 * saved begin as copies of them.
 */
#include "device.h"

namespace vm {

Device::Device(const Identity& identity, bool bus, uint8_t router) : id(identity), onBus(bus)
{
    finishIdentity(id);
    factory.routerAddress = id.routerAddress ? id.routerAddress : router;
    factory.name.assign(id.name.begin(), id.name.end());
    live = saved = factory;
    for (size_t i = 0; i < registers.size(); ++i) registers[i] = uint8_t(i);
}

} // namespace vm
