// Writing a 64 KiB loader through the serial download client to the lab's boot ROM on a
// pseudo-terminal, paced at the 115200 baud the client sets, against the line-rate bound: the
// time the bytes of the exchange need on the wire one after the other (the connection check
// and its answer, the write-file command, the data, the final status), 10 bit times a byte.
//
//   build/bench/sdp_write_bench [ROUNDS]
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"

#include "../tests/app/loaders/SdpLab.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kAddress = 0x20200000;
constexpr size_t kImageBytes = 64 * 1024;
constexpr size_t kCommandBytes = 16; // a command on the serial line (no report id)
constexpr size_t kAnswerBytes = 8;   // security mode and one word

double sLineSeconds(size_t bytes)
{
    return double(bytes) * Serial_SDPLoader::BITS_PER_BYTE / Serial_SDPLoader::LINE_RATE;
}

// Median seconds of rounds writes of the image to a simulator started with these options; 0
// when it cannot be started or a write fails.
double sWriteSeconds(const std::vector<std::string>& options, const sdplab::Bytes& image,
                     int rounds)
{
    sdplab::SerialRom rom;
    if (!rom.start(options)) {
        std::fprintf(stderr, "sdp_write_bench: the simulator did not start: %s\n",
                     rom.errors().c_str());
        return 0;
    }
    SDPLoader loader;
    loader.setLoader(std::make_unique<Serial_SDPLoader>(rom.pty()));
    if (loader.init() != SDPLoader::SDP_OK) {
        std::fprintf(stderr, "sdp_write_bench: cannot open %s\n", rom.pty().c_str());
        return 0;
    }
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const int result = loader.writeLoader(image.data(), image.size(), kAddress);
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (result != SDPLoader::SDP_OK || rom.memory(kAddress, image.size()) != image) {
            std::fprintf(stderr, "sdp_write_bench: the write failed (%d)\n", result);
            return 0;
        }
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const sdplab::Bytes image = sdplab::loaderImage(kAddress, kImageBytes);
    const double write = sWriteSeconds({"--quiet"}, image, rounds);
    const double unpaced = sWriteSeconds({"--quiet", "--no-pace"}, image, rounds);
    if (write <= 0 || unpaced <= 0) return 1;
    const double bound =
        sLineSeconds(kCommandBytes + kAnswerBytes + kCommandBytes + kImageBytes + kAnswerBytes);
    std::printf("sdp loader write of 64 KiB over the serial line at 115200 baud (median of %d): "
                "%.3f s\n",
                rounds, write);
    std::printf("line-rate bound of the same exchange: %.3f s\n", bound);
    std::printf("ratio bound / write: %.3f\n", bound / write);
    std::printf("the same write to the simulator unpaced (the client's and the pty's own cost): "
                "%.1f ms\n",
                unpaced * 1000);
    return 0;
}
