// Entity store operations: a set on the store entity (cmdSTORE, index 0) whose 32-bit value
// names this entity as command * 256 + index.
#include "Entity.h"
#include "internal/EntityImpl.h"

namespace Veltrane {
namespace Kestrelon {

namespace {

constexpr uint8_t kStoreSave = 0;
constexpr uint8_t kStoreFactoryReset = 1;
constexpr uint8_t kStoreLoad = 2;

} // namespace

aErr EntityClass::storeOperation(uint8_t option)
{
    if (!m_impl || !link()) return aErrResource;
    EntityClass store;
    store.init(m_impl->module, cmdSTORE, 0);
    return store.setUEI32(option, uint32_t(m_impl->command) << 8 | m_impl->index);
}

aErr EntityClass::saveEntityToStore()
{
    return storeOperation(kStoreSave);
}

aErr EntityClass::resetEntityToFactoryDefaults()
{
    return storeOperation(kStoreFactoryReset);
}

aErr EntityClass::loadEntityFromStore()
{
    return storeOperation(kStoreLoad);
}

} // namespace Kestrelon
} // namespace Veltrane
