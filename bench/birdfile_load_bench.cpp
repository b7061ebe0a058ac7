// Loading a BIRD file with a 1 MiB image against zlib's own one-shot uncompress of the same
// stream, measured side by side in one run: time per load and peak resident memory.
//
// Usage: birdfile_load_bench [rounds]
// Prints `name: value unit` lines; the ratios compare the load with the bare decompression.
#include "BirdFile.h"
#include "LabTools.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t PAYLOAD_SIZE = 1024 * 1024 - 128; // image of about 1 MiB with its blocks
constexpr int DEFAULT_ROUNDS = 60;

// Firmware-like bytes: mostly a small alphabet of instruction-ish words with some noise and
// runs of erased flash, so the stream compresses about as real images do.
std::vector<uint8_t> sPayload()
{
    std::vector<uint8_t> out(PAYLOAD_SIZE);
    uint32_t x = 0x12345678;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    static const uint8_t words[][4] = {{0x00, 0xBF, 0x70, 0x47}, {0x10, 0xB5, 0x04, 0x46},
                                       {0x2D, 0xE9, 0xF0, 0x41}, {0x4F, 0xF0, 0x00, 0x0C},
                                       {0xBD, 0xE8, 0xF0, 0x81}, {0x08, 0x68, 0x40, 0x1C}};
    for (size_t i = 0; i < out.size();) {
        uint32_t r = next();
        if (r % 97 == 0) {
            size_t run = 64 + r % 512;
            for (size_t k = 0; k < run && i < out.size(); ++k) out[i++] = 0xFF;
        } else if (r % 3 == 0) {
            for (int k = 0; k < 4 && i < out.size(); ++k) out[i++] = static_cast<uint8_t>(next());
        } else {
            const uint8_t* w = words[r % 6];
            for (int k = 0; k < 4 && i < out.size(); ++k) out[i++] = w[k];
        }
    }
    return out;
}

bool sMakeFile(const std::string& dir, std::string& birdPath)
{
    const std::string payload = dir + "/payload.bin";
    const std::vector<uint8_t> bytes = sPayload();
    std::ofstream(payload, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    birdPath = dir + "/bench.bird";
    const testsupport::RunResult made = testsupport::runBirdMaker(
        {"-o", birdPath, "--info", "build=12345,version=1.2.3,serial=40F5849A,model=KX-HUB4",
         "--loader", "0x20000000:count=96", "--firmware", "0x8000:file=" + payload});
    if (made.status != 0) std::fputs(made.err.c_str(), stderr);
    return made.status == 0;
}

// The whole file in a buffer of exactly its size.
std::vector<uint8_t> sReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

long sStatusKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// Runs `work` in a fresh child process and reports how far its resident memory rose above
// what it held on entry (the child starts from the parent's pages, so only the work counts).
template <typename Work> long sPeakRiseKiB(Work work)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        long before = sStatusKiB("VmRSS");
        if (FILE* c = std::fopen("/proc/self/clear_refs", "w")) { // restart the peak count
            std::fputs("5", c);
            std::fclose(c);
        }
        work();
        long rise = sStatusKiB("VmHWM") - before;
        ssize_t n = write(fds[1], &rise, sizeof rise);
        _exit(n == sizeof rise ? 0 : 1);
    }
    close(fds[1]);
    long rise = -1;
    if (pid < 0 || read(fds[0], &rise, sizeof rise) != sizeof rise) rise = -1;
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return rise;
}

double sMedian(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : DEFAULT_ROUNDS;
    char dirTemplate[] = "/tmp/birdbench.XXXXXX";
    if (!mkdtemp(dirTemplate)) return 1;
    const std::string dir = dirTemplate;
    std::string path;
    if (!sMakeFile(dir, path)) {
        std::fprintf(stderr, "cannot make the firmware file\n");
        return 1;
    }
    const std::vector<uint8_t> file = sReadFile(path);
    const uint8_t* stream = file.data() + BirdFile::HEADER_SIZE;
    const size_t streamSize = file.size() - BirdFile::HEADER_SIZE;

    BirdFile probe;
    probe.path = path;
    if (!probe.Load()) {
        std::fprintf(stderr, "cannot load %s\n", path.c_str());
        return 1;
    }
    const size_t imageSize = probe.imageSize;

    // Each round times one load and two bare decompressions, rotating which goes first.
    // "fresh" decompresses into newly mapped memory, as a single load in a real run does
    // (every output page is a new page); "warm" reuses one buffer that is already resident,
    // the best case for zlib.
    std::vector<double> loadUs, freshUs, warmUs;
    std::vector<uint8_t> warm(imageSize);
    using Clock = std::chrono::steady_clock;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 3; ++k) {
            const int turn = (r + k) % 3;
            const auto start = Clock::now();
            if (turn == 0) {
                BirdFile f;
                f.path = path;
                if (!f.Load()) return 1;
            } else if (turn == 1) {
                void* p = mmap(nullptr, imageSize, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED) return 1;
                uLongf produced = imageSize;
                if (uncompress(static_cast<Bytef*>(p), &produced, stream, streamSize) != Z_OK)
                    return 1;
                munmap(p, imageSize);
            } else {
                uLongf produced = imageSize;
                if (uncompress(warm.data(), &produced, stream, streamSize) != Z_OK) return 1;
            }
            const double us =
                std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            (turn == 0 ? loadUs : turn == 1 ? freshUs : warmUs).push_back(us);
        }
    }

    const long loadPeak = sPeakRiseKiB([&] {
        BirdFile f;
        f.path = path;
        f.Load();
    });
    const long zlibPeak = sPeakRiseKiB([&] {
        // The same two buffers a caller of uncompress needs: the file's bytes and the image.
        std::vector<uint8_t> bytes = sReadFile(path);
        uint8_t* out = static_cast<uint8_t*>(std::malloc(imageSize));
        uLongf produced = imageSize;
        uncompress(out, &produced, bytes.data() + BirdFile::HEADER_SIZE,
                   bytes.size() - BirdFile::HEADER_SIZE);
        std::free(out);
    });

    const double load = sMedian(loadUs), fresh = sMedian(freshUs), warmed = sMedian(warmUs);
    const double budgetKiB = (imageSize + file.size()) / 1024.0;
    std::printf("image_size: %zu bytes\n", imageSize);
    std::printf("file_size: %zu bytes\n", file.size());
    std::printf("rounds: %d count\n", rounds);
    std::printf("birdfile_load: %.1f us\n", load);
    std::printf("zlib_uncompress_fresh: %.1f us\n", fresh);
    std::printf("zlib_uncompress_warm: %.1f us\n", warmed);
    std::printf("load_vs_uncompress_fresh: %.3f ratio\n", load / fresh);
    std::printf("load_vs_uncompress_warm: %.3f ratio\n", load / warmed);
    std::printf("birdfile_load_peak_rss: %ld KiB\n", loadPeak);
    std::printf("zlib_uncompress_peak_rss: %ld KiB\n", zlibPeak);
    std::printf("image_plus_file: %.0f KiB\n", budgetKiB);
    std::printf("load_peak_vs_image_plus_file: %.3f ratio\n", loadPeak / budgetKiB);

    std::remove(path.c_str());
    std::remove((dir + "/payload.bin").c_str());
    rmdir(dir.c_str());
    return 0;
}
