// I2CClass: the module's I2C master (cmdI2C). Transfers of up to 23 bytes at the chosen bus
// speed, and the bus pull-ups. address is the 8-bit bus address byte with the read/write
// bit in bit 0. Results and threads as for EntityClass; each transfer awaits its reply
// 1000 ms (aErrTimeout), a reply of 4 data bytes or fewer is aErrPacket, and a reply whose
// status byte has bit 7 set gives the module's code in its low 7 bits.
#ifndef KESTRELON2_API_I2CCLASS_H
#define KESTRELON2_API_I2CCLASS_H

#include "Entity.h"

namespace Veltrane {
namespace Kestrelon {

class I2CClass : public EntityClass {
public:
    static constexpr uint8_t kMaxTransfer = 23;
    static constexpr uint8_t kMaxSpeed = 3;

    // Binds to module's I2C bus index.
    void init(Module* module, uint8_t index);

    // Bus speed for later transfers, 0 to 3 (aErrParam above; the old speed stays).
    aErr setSpeed(uint8_t speed);
    // *speed must not be NULL (aErrParam).
    aErr getSpeed(uint8_t* speed) const;

    // Reads length bytes from the device at address into buffer (must not be NULL unless
    // length is 0). At most length bytes, and no more than the reply holds, are copied.
    // aErrSize: length above 23; aErrParam: buffer NULL; aErrIO: the reply holds fewer
    // bytes than asked (those it holds are copied).
    aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
    // Writes length bytes of data (must not be NULL unless length is 0) to the device at
    // address. aErrSize: length above 23; aErrParam: data NULL.
    aErr write(uint8_t address, uint8_t length, const uint8_t* data);
    // Bus pull-ups on or off.
    aErr setPullup(bool enable);

private:
    // Sends request (length bytes after cmdI2C) and awaits the reply starting with cmdI2C
    // and matchLength bytes of match; checks its length and status byte.
    aErr exchange(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t matchLength,
                  uint8_t* reply, uint8_t* replyLength);

    uint8_t m_speed = 0;
};

} // namespace Kestrelon
} // namespace Veltrane

#endif
