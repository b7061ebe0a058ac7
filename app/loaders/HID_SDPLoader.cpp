#include "HID_SDPLoader.h"

#include "Log.h"
#include "SDPLoader_wire.h"

#include <hidapi.h>

#include <chrono>
#include <mutex>

namespace {

// hidapi is set up once for the process and ended by hid_exit, which would take it from every
// other loader still using it: the loaders count their uses and the last one ends it.
std::mutex sHidLock;
int sHidUsers = 0; // guarded by sHidLock

bool sHidAcquire()
{
    std::lock_guard<std::mutex> hold(sHidLock);
    if (sHidUsers == 0 && hid_init() != 0) return false;
    ++sHidUsers;
    return true;
}

void sHidRelease()
{
    std::lock_guard<std::mutex> hold(sHidLock);
    if (sHidUsers > 0 && --sHidUsers == 0) hid_exit();
}

} // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId)
    : vendorId(vendorId), productId(productId)
{
}

HID_SDPLoader::~HID_SDPLoader()
{
    if (handle) hid_close(handle);
    handle = nullptr;
    if (hidStarted) sHidRelease();
}

bool HID_SDPLoader::init()
{
    if (handle) return true;
    if (!hidStarted) hidStarted = sHidAcquire();
    if (!hidStarted) return false;
    handle = hid_open(vendorId, productId, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle));
    return handle != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& bytes)
{
    if (!handle || bytes.empty()) return -1;
    return hid_write(handle, bytes.data(), bytes.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeoutMs)
{
    if (!handle) return -1;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    std::vector<uint8_t> answer;
    uint8_t report[MAX_READ_BYTES];
    for (;;) {
        // Each wait is cut to what remains of the single deadline: with 100 ms given and 30 used,
        // the next read waits at most 70. Once the time is spent the wait is clamped to 0, a poll,
        // because hidapi takes a negative timeout as blocking.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int got = hid_read_timeout(handle, report, sizeof report, left > 0 ? int(left) : 0);
        if (got <= 0) break;
        if (SDP_AppendHIDReport(answer, report, size_t(got))) break;
    }
    bytes.insert(bytes.end(), answer.begin(), answer.end());
    return ssize_t(answer.size());
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, unsigned offset,
                                      uint32_t& value)
{
    return SDP_HIDAnswerValue(bytes.data(), bytes.size(), offset, value);
}
