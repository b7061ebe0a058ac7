// The i.MX serial download client over a serial line as a boot ROM may answer it: the input
// (after its first byte) is what the line brings, served through a pseudo-terminal to the
// transport's read loop and then to the client's exchanges (the connection check, the
// loader's write, the fuse reads, the jump). The first byte picks the exchange and whether
// the line goes quiet after the input (bit 7; else status words follow, so that no read
// waits). No answer
// grows past the transport's answer size and every result is one of the client's.
#include "SDPLoader.h"
#include "SDPLoader_wire.h"
#include "Serial_SDPLoader_unix.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr size_t kLineMax = 2048; // what the terminal takes without blocking
constexpr size_t kStatusWords = 16;

struct Line {
    int device = -1; // the boot ROM's end
    SDPLoader* client = nullptr;
    Serial_SDPLoader* port = nullptr; // the client's transport
};

// One line and one client for the process: opening the port waits for the line to settle.
Line& sLine()
{
    static Line* line = [] {
        Line* made = new Line;
        int terminal = -1;
        char name[128] = "";
        if (openpty(&made->device, &terminal, name, nullptr, nullptr) != 0) std::abort();
        ::close(terminal);
        ::fcntl(made->device, F_SETFL, ::fcntl(made->device, F_GETFL) | O_NONBLOCK);
        made->client = new SDPLoader;
        auto port = std::make_unique<Serial_SDPLoader>(name);
        made->port = port.get();
        if (!made->client->setLoader(std::move(port)) || made->client->init() != SDPLoader::SDP_OK)
            std::abort();
        return made;
    }();
    return *line;
}

// Takes away what the client wrote.
void sDrainDevice(const Line& line)
{
    uint8_t buffer[4096];
    while (::read(line.device, buffer, sizeof buffer) > 0) {}
}

void sBring(const Line& line, const uint8_t* data, size_t size)
{
    size = std::min(size, kLineMax);
    while (size > 0) {
        const ssize_t n = ::write(line.device, data, size);
        if (n <= 0) break;
        data += n;
        size -= size_t(n);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    Line& line = sLine();
    const uint8_t mode = data[0];
    // What an earlier input left on the line is read away first.
    sDrainDevice(line);
    std::vector<uint8_t> answer;
    while (line.port->readData(answer, 0) > 0) answer.clear();
    sBring(line, data + 1, size - 1);
    if (!(mode & 0x80)) {
        const std::vector<uint8_t> status(4 * kStatusWords, 0x88);
        sBring(line, status.data(), status.size());
    }

    // The read loop on its own: one answer at most, after what the caller had.
    answer.assign(1, 0xEE);
    const ssize_t n = line.port->readData(answer, mode & 0x40 ? 0 : 20);
    if (n < 0 || size_t(n) > SDP_SERIAL_ANSWER_BYTES || answer.size() != size_t(n) + 1 ||
        answer[0] != 0xEE)
        std::abort();

    int result = SDPLoader::SDP_OK;
    switch (mode % 3) {
    case 0: {
        const std::vector<uint8_t> loader(size_t(mode & 0x7F) * 9, 0x5A);
        result = line.client->writeLoader(loader.data(), loader.size(), 0x20200000);
        break;
    }
    case 1: {
        uint64_t fingerprint = 0;
        result = line.client->getFingerprint(fingerprint);
        break;
    }
    default:
        result = line.client->startLoader(0x20200000);
        break;
    }
    if (result != SDPLoader::SDP_OK && result != SDPLoader::SDP_NO_ANSWER &&
        result != SDPLoader::SDP_EARLY_ANSWER && result != SDPLoader::SDP_TRANSFER_FAILED &&
        result != SDPLoader::SDP_MALFORMED_ANSWER)
        std::abort();
    sDrainDevice(line);
    return 0;
}
