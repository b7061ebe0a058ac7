// One simulated device: the module itself or a device on its bus. Its identity, the values a
// host may set (live, saved by the save call, and as they left the factory), the register
// file it shows on the I2C bus, its store slots and factory blocks, and its side of an
// upgrade, during which it may leave for a while (re-enumeration, reboot).
#ifndef VM_DEVICE_H
#define VM_DEVICE_H

#include "factory_data.h"
#include "identity.h"
#include "store_slots.h"
#include "upgrade_state.h"

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace vm {

struct Settings {
    uint8_t routerAddress = 0;
    uint8_t heartbeatInterval = 25;
    uint8_t led = 1;
    uint8_t bootSlot = 0;
    uint8_t softwareOffset = 0;
    uint8_t inputPowerBehavior = 0;
    uint8_t linkInterface = 0;
    uint8_t ledMaxBrightness = 255;
    uint32_t powerLimitMax = 15000000;
    std::vector<uint8_t> name;
    std::vector<uint8_t> powerBehaviorConfig;
};

struct Device {
    Device(const Identity& identity, bool onBus, uint8_t router);

    Identity id;
    bool onBus = false; // answers only on sessions that route to the bus
    Settings live, saved, factory;
    std::array<uint8_t, 256> registers{}; // I2C register file, register i starts as i
    uint8_t registerPointer = 0;
    std::map<uint16_t, uint32_t> scratch; // lab scratch entity: option << 8 | sub-index
    std::vector<uint8_t> scratchBytes;
    SlotState slots;
    FactoryState factoryData;
    UpgradeState upgrade;
    uint64_t awayUntil = 0; // nonzero: gone until this time (ms); answers nothing

    void save() { saved = live; }
    void restore() { live = saved; }
    void factoryReset() { live = saved = factory; }
};

} // namespace vm

#endif
