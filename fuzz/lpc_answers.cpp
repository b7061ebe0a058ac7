// Answers of an LPC boot loader: whatever a serial port sends back to the ISP client. The
// first byte picks the exchange (low nibble: the device id, a read, a write, the versions,
// the part, synchronisation, unlock, erase, copy to flash, the baud rate, prepare), the echo
// state (bit 7, off when set: the answer to "A 0" is served first) and a length, sector or
// rate (bits 4 to 6); the rest is what the port sends, after which it reports the end of
// input so that no wait is spent.
#include "NXPSerial.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Canned {
    std::vector<uint8_t> input;
    size_t at = 0;

    static aErr get(uint8_t* byte, void* ref)
    {
        Canned* c = static_cast<Canned*>(ref);
        if (c->at >= c->input.size()) return aErrEOF;
        *byte = c->input[c->at++];
        return aErrNone;
    }
    static aErr write(const uint8_t*, size_t, void*) { return aErrNone; }
    static aErr put(const uint8_t*, void*) { return aErrNone; }
};

bool sKnown(int result)
{
    return result == aErrNone || result == aErrParam || result == aErrIO || result == aErrEOF ||
           result == aErrTimeout || result == aErrNotReady;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const std::vector<uint8_t> answer(data + 1, data + size);

    // The line readers on their own.
    uint8_t decoded[NXPSerialClass::MAX_BYTES_PER_LINE];
    const size_t room = mode % (sizeof decoded + 1);
    const char* text = reinterpret_cast<const char*>(answer.data());
    if (NXPSerialClass::uudecode(text, answer.size(), decoded, room) > room) abort();
    int code = -1;
    if (NXPSerialClass::ParseStatusLine(text, answer.size(), code) && (code < 0 || code > 99))
        abort();
    uint32_t number = 0;
    NXPSerialClass::ParseNumberLine(text, answer.size(), number);

    // The exchanges.
    static const char kEchoOff[] = "A 0\r\n0\r\n"; // served first when echo is to be off
    const bool echoOff = mode & 0x80;
    const size_t prefix = echoOff ? sizeof kEchoOff - 1 : 0;
    Canned canned;
    canned.input.resize(prefix + answer.size());
    if (prefix) std::memcpy(canned.input.data(), kEchoOff, prefix);
    if (!answer.empty()) std::memcpy(canned.input.data() + prefix, answer.data(), answer.size());
    NXPSerialClass isp;
    isp.Attach(aStream_Create(Canned::get, Canned::put, Canned::write, nullptr, &canned), 115200);
    if (echoOff && isp.SetEcho(false) != aErrNone) return 0;

    int result = aErrNone;
    switch (mode & 0x0F) {
    case 0: {
        result = isp.GetDeviceID();
        const std::array<uint32_t, 4> none = {0, 0, 0, 0};
        if (result != aErrNone && isp.DeviceId() != none) abort();
        break;
    }
    case 1: {
        // Exactly the room asked for, so that a store past it is caught.
        const uint32_t count = 4 + 300 * ((mode >> 4) & 7);
        std::vector<uint8_t> out(count);
        result = isp.Read(0, count, out.data());
        break;
    }
    case 2: {
        std::vector<uint8_t> bytes(4 + 300 * ((mode >> 4) & 7), 0xA5);
        result = isp.Write(NXPSerialClass::WRITE_ADDRESS, uint32_t(bytes.size()), bytes.data());
        break;
    }
    case 3: {
        int major = -1, minor = -1;
        result = isp.GetBootLoaderVersion(major, minor);
        if (result != aErrNone && (major != -1 || minor != -1)) abort();
        break;
    }
    case 4: {
        uint32_t part = 7;
        result = isp.GetPartNumber(part);
        if (result != aErrNone && part != 7) abort();
        break;
    }
    case 5:
        result = isp.Sync();
        break;
    case 6:
        result = isp.Unlock();
        break;
    case 7:
        result = isp.Erase((mode >> 4) & 7, NXPSerialClass::LAST_SECTOR);
        break;
    case 8:
        result = isp.CopyToFlash(NXPSerialClass::COPY_ALIGN * ((mode >> 4) & 7),
                                 NXPSerialClass::WRITE_ADDRESS, 256u << ((mode >> 4) & 3));
        break;
    case 9:
        result = isp.SetBaudRate(9600u << ((mode >> 4) & 7));
        break;
    default:
        result = isp.Prepare(0, NXPSerialClass::LAST_SECTOR);
        break;
    }
    if (!sKnown(result)) abort();
    return 0;
}
