// I2C transfers: each request goes out with cmdI2C; the reply is the first packet starting
// with the request's leading bytes, and its lengths are checked before its bytes are read.
#include "I2CClass.h"

#include <string.h>

namespace Veltrane {
namespace Kestrelon {

namespace {

// Reply layout: 8, index, address, count, status, data...
constexpr uint8_t kCountOffset = 3;
constexpr uint8_t kStatusOffset = 4;
constexpr uint8_t kDataOffset = 5;
constexpr uint8_t kReplyMinLength = kStatusOffset + 1;
constexpr uint8_t kStatusError = 0x80;
constexpr uint8_t kStatusCodeMask = 0x7F;
constexpr uint8_t kReadBit = 0x01;
constexpr uint8_t kPullupSelector = 1; // third request byte of the pull-up setting
constexpr uint8_t kWriteHeader = 4;    // index, address, length, speed

aErr sStatus(uint8_t status)
{
    if ((status & kStatusError) == 0) return aErrNone;
    const uint8_t code = status & kStatusCodeMask;
    return code == aErrNone || code > aErrLast ? aErrUnknown : aErr(code);
}

} // namespace

void I2CClass::init(Module* module, uint8_t index)
{
    EntityClass::init(module, cmdI2C, index);
}

aErr I2CClass::setSpeed(uint8_t speed)
{
    if (speed > kMaxSpeed) return aErrParam;
    m_speed = speed;
    return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* speed) const
{
    if (!speed) return aErrParam;
    *speed = m_speed;
    return aErrNone;
}

aErr I2CClass::exchange(const uint8_t* request, uint8_t length, const uint8_t* match,
                        uint8_t matchLength, uint8_t* reply, uint8_t* replyLength)
{
    aErr e = sendPacket(cmdI2C, length, request);
    if (e != aErrNone) return e;
    uint8_t expect[aPACKET_MAX_DATA];
    expect[0] = cmdI2C;
    memcpy(expect + 1, match, matchLength);
    *replyLength = uint8_t(matchLength + 1);
    e = receivePacket(expect, replyLength, reply);
    if (e != aErrNone) return e;
    if (*replyLength < kReplyMinLength) return aErrPacket;
    return sStatus(reply[kStatusOffset]);
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer)
{
    if (length > kMaxTransfer) return aErrSize;
    if (!buffer && length > 0) return aErrParam;
    const uint8_t request[] = {getIndex(), uint8_t(address | kReadBit), length, m_speed};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    const aErr e = exchange(request, sizeof request, request, 2, reply, &replyLength);
    if (e != aErrNone) return e;
    // The count says how many bytes follow the status; copy no more than the packet
    // holds and the caller asked for.
    size_t count = reply[kCountOffset];
    const size_t held = size_t(replyLength) - kDataOffset;
    if (count > held) count = held;
    const size_t n = count < length ? count : length;
    if (n > 0) memcpy(buffer, reply + kDataOffset, n);
    return n < length ? aErrIO : aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data)
{
    if (length > kMaxTransfer) return aErrSize;
    if (!data && length > 0) return aErrParam;
    uint8_t request[kWriteHeader + kMaxTransfer] = {getIndex(), address, length, m_speed};
    if (length > 0) memcpy(request + kWriteHeader, data, length);
    // The reply repeats index and address, then a count of 0.
    const uint8_t match[] = {getIndex(), address, 0};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    return exchange(request, uint8_t(kWriteHeader + length), match, sizeof match, reply,
                    &replyLength);
}

aErr I2CClass::setPullup(bool enable)
{
    const uint8_t request[] = {getIndex(), kPullupSelector, uint8_t(enable ? 1 : 0)};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    return exchange(request, sizeof request, request, 2, reply, &replyLength);
}

} // namespace Kestrelon
} // namespace Veltrane
