// The i.MX serial download client over USB HID as a boot ROM may answer it: the input is a
// run of input reports (each led by its length byte, 0xFF for a failed read), served by a
// stand-in for hidapi that this program defines in place of the library's own, to the
// transport's read loop and the client's exchanges (the connection check, the loader's
// write, the fuse reads, the jump). No answer grows past one report set, no read runs past
// the reports given, and every result is one of the client's.
#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "SDPLoader_wire.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint8_t kFailedRead = 0xFF;

struct Reports {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
    size_t written = 0; // bytes the client sent
};

Reports gReports;
int gDevice; // its address stands for the open device

} // namespace

// The stand-in for the part of hidapi the transport uses.
extern "C" {
int hid_init(void)
{
    return 0;
}
int hid_exit(void)
{
    return 0;
}
hid_device_* hid_open(unsigned short, unsigned short, const wchar_t*)
{
    return reinterpret_cast<hid_device_*>(&gDevice);
}
void hid_close(hid_device_*) {}
int hid_write(hid_device_*, const unsigned char*, size_t length)
{
    gReports.written += length;
    return int(length);
}
// The next report, cut to the room given; 0 (nothing within the time) when none is left.
int hid_read_timeout(hid_device_*, unsigned char* data, size_t length, int)
{
    Reports& r = gReports;
    if (r.at >= r.size) return 0;
    const uint8_t lead = r.data[r.at++];
    if (lead == kFailedRead) return -1;
    size_t n = std::min<size_t>(lead % (MAX_READ_BYTES + 1), r.size - r.at);
    const size_t copied = std::min(n, length);
    std::memcpy(data, r.data + r.at, copied);
    r.at += n;
    return int(copied);
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    gReports = Reports{data + 1, size - 1, 0, 0};
    const uint8_t mode = data[0];

    // The read loop on its own.
    {
        HID_SDPLoader hid(0x1fc9, 0x0130);
        if (!hid.init()) std::abort();
        std::vector<uint8_t> answer = {0xEE}; // what the caller had: kept in front
        const ssize_t n = hid.readData(answer, 100);
        if (n < 0 || size_t(n) > SDP_HID_ANSWER_BYTES || answer.size() != size_t(n) + 1 ||
            answer[0] != 0xEE)
            std::abort();
        uint32_t value = 0;
        hid.getDataFromBuffer(std::vector<uint8_t>(answer.begin() + 1, answer.end()), mode % 20,
                              value);
    }

    // The client's exchanges over the rest of the reports.
    SDPLoader client;
    if (!client.setLoader(std::make_unique<HID_SDPLoader>(0x1fc9, 0x0130))) std::abort();
    if (client.init() != SDPLoader::SDP_OK) std::abort();
    int result = SDPLoader::SDP_OK;
    switch (mode % 3) {
    case 0: {
        const std::vector<uint8_t> loader(size_t(mode) * 9, 0x5A);
        result = client.writeLoader(loader.data(), loader.size(), 0x20200000);
        break;
    }
    case 1: {
        uint64_t fingerprint = 0;
        result = client.getFingerprint(fingerprint);
        break;
    }
    default:
        result = client.startLoader(0x20200000);
        break;
    }
    if (result != SDPLoader::SDP_OK && result != SDPLoader::SDP_NO_ANSWER &&
        result != SDPLoader::SDP_EARLY_ANSWER && result != SDPLoader::SDP_TRANSFER_FAILED &&
        result != SDPLoader::SDP_MALFORMED_ANSWER)
        std::abort();
    if (gReports.at > gReports.size) std::abort();
    return 0;
}
