// The I2C entity (command 8): the router's bus master. The devices on its bus answer at their
// module addresses; each shows a register file: a write sets the register pointer (first
// byte) and fills registers from there, a read returns registers from the pointer on.
#include "module.h"
#include "protocols.h"
#include "uei_wire.h"

namespace vm {

namespace {

constexpr uint8_t kBuses = 1;

Device* sBusDevice(Module& m, uint8_t address)
{
    for (Device& d : m.devices())
        if (d.onBus && d.id.address == address) return &d;
    return nullptr;
}

void sReply(Module& m, Session& s, Device& d, const std::vector<uint8_t>& request, uint8_t error,
            const std::vector<uint8_t>& bytes = {})
{
    std::vector<uint8_t> out(request.begin(), request.begin() + kI2cLength);
    out.push_back(uint8_t(bytes.size()));
    out.push_back(error ? uint8_t(kI2cStatusError | error) : 0);
    out.insert(out.end(), bytes.begin(), bytes.end());
    m.reply(s, d, out);
}

void sTransfer(Module& m, Session& s, Device& router, const Packet& p)
{
    const std::vector<uint8_t>& q = p.data;
    if (q.size() == kI2cPullupSize && q[kI2cAddress] == kI2cPullup) {
        const uint8_t error = q[kI2cIndex] < kBuses ? 0 : kErrIndexRange;
        m.log(s, router, "i2c %u pull-up %s -> %s", unsigned(q[kI2cIndex]), q[3] ? "on" : "off",
              error ? "error" : "ack");
        sReply(m, s, router, q, error);
        return;
    }
    if (q.size() < kI2cRequestHeader) {
        m.log(s, router, "i2c request of %zu bytes: too short (no answer)", q.size());
        return;
    }
    const uint8_t address = q[kI2cAddress];
    const bool read = address & kI2cReadBit;
    const size_t length = q[kI2cLength];
    const size_t written = q.size() - kI2cRequestHeader;
    // Only the router has a bus: a bus device's own I2C entity finds nobody on it.
    Device* target = router.onBus ? nullptr : sBusDevice(m, uint8_t(address & ~kI2cReadBit));
    uint8_t error = 0;
    if (q[kI2cIndex] >= kBuses)
        error = kErrIndexRange;
    else if (q[kI2cSpeed] > kI2cMaxSpeed)
        error = kErrRange;
    else if (length > kI2cMaxTransfer || (read ? written != 0 : written != length))
        error = kErrSize;
    else if (!target)
        error = kErrNotFound; // nobody acknowledges the address
    std::vector<uint8_t> bytes;
    if (!error && read) {
        for (size_t i = 0; i < length; ++i)
            bytes.push_back(target->registers[target->registerPointer++]);
    } else if (!error && written) {
        target->registerPointer = q[kI2cRequestHeader];
        for (size_t i = 1; i < written; ++i)
            target->registers[target->registerPointer++] = q[kI2cRequestHeader + i];
    }
    m.log(s, router, "i2c %u %s 0x%02X %zu bytes speed %u -> %s%s", unsigned(q[kI2cIndex]),
          read ? "read" : "write", unsigned(address & ~kI2cReadBit), length, unsigned(q[kI2cSpeed]),
          error ? "error " : "ack", error ? std::to_string(error).c_str() : "");
    sReply(m, s, router, q, error, bytes);
}

} // namespace

void installI2c(Module& m)
{
    m.addHandler(kCmdI2c, [&m](Session& s, Device& d, const Packet& p) { sTransfer(m, s, d, p); });
}

} // namespace vm
