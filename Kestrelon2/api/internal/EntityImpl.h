// Private state of an EntityClass and its UEI exchanges.
#ifndef KESTRELON2_API_ENTITYIMPL_H
#define KESTRELON2_API_ENTITYIMPL_H

#include "../Entity.h"

namespace Veltrane {
namespace Kestrelon {

struct EntityClass::impl {
    Module* module = nullptr; // borrowed; none until init
    uint8_t command = 0;
    uint8_t index = 0;

    // getUEI over l for the module at address: from the stream cache (*cached true) or by
    // asking the module.
    aErr get(Link* l, uint8_t address, uint8_t option, uei* u, bool* cached) const;
    // setUEI over l, with the sub-index before the value when bySubindex.
    aErr set(Link* l, uint8_t address, uint8_t option, bool bySubindex, uint8_t subindex,
             uei* u) const;
};

} // namespace Kestrelon
} // namespace Veltrane

#endif
