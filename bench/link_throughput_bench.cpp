// Sustained one-way throughput of 30-byte packets through the link engine with pooling on,
// against raw socket writes of the same bytes, both to the virtual module over TCP. The
// module's own count confirms every packet arrived.
#include "BenchModule.h"

#include "aLink.h"
#include "aLinkManagerInternal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

namespace {

constexpr uint32_t kPackets = 200000;
constexpr size_t kPacketSize = 30;
constexpr size_t kQueueHighWater = 800; // below the queue's 1000-packet ceiling
constexpr uint8_t kAddress = 0x04;
constexpr uint8_t kSinkCommand = 0x55;   // counted by the module, not answered
constexpr uint8_t kReport[4] = {kAddress, 0x02, 0xF0, 0x06};

using Clock = std::chrono::steady_clock;

uint32_t sReceivedFrom(const uint8_t* r) { return uint32_t(r[4]) << 24 | uint32_t(r[5]) << 16 | uint32_t(r[6]) << 8 | r[7]; }

double sLinkRate(uint16_t port, uint32_t* arrived)
{
    aLinkRef link = aLink_CreateTCPIP(7, htonl(INADDR_LOOPBACK), port);
    if (!link) return 0;
    aLink_EnablePooledPackets(link, true);
    aLinkRecord* record = aLinkTable_Record(link);
    uint8_t data[kPacketSize - 2];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = uint8_t(i + 1);
    data[0] = kSinkCommand;
    aPacket* p = aPacket_CreateWithData(kAddress, sizeof data, data);
    const auto t0 = Clock::now();
    for (uint32_t i = 0; i < kPackets; ++i) {
        while (aPacketFifo_GetLength(record->outbound) > kQueueHighWater) std::this_thread::yield();
        aLink_PutPacket(link, p);
    }
    aPacket_Destroy(&p);
    // The report request travels behind the data, so its answer comes after all of it.
    aPacket* report = aPacket_CreateWithData(kReport[0], 2, kReport + 2);
    aLink_PutPacket(link, report);
    aPacket_Destroy(&report);
    aPacket* reply = nullptr;
    while (!reply) reply = aLink_AwaitPacket(link, 10000);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t n = 0;
    aPacket_GetBytes(reply, wire, sizeof wire, &n);
    *arrived = n == 12 ? sReceivedFrom(wire) - 2 : 0; // less the force route and the report
    aPacket_Destroy(&reply);
    aLink_Destroy(&link);
    return kPackets / seconds;
}

bool sWriteAll(int fd, const uint8_t* buf, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, buf, n);
        if (w <= 0) return false;
        buf += w;
        n -= size_t(w);
    }
    return true;
}

// Raw writes of packetsPerWrite packets each; the module's count closes the measurement.
double sRawRate(uint16_t port, size_t packetsPerWrite, uint32_t* arrived)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> block(packetsPerWrite * kPacketSize);
    for (size_t k = 0; k < packetsPerWrite; ++k) {
        uint8_t* q = &block[k * kPacketSize];
        q[0] = kAddress;
        q[1] = kPacketSize - 2;
        for (size_t i = 2; i < kPacketSize; ++i) q[i] = uint8_t(i - 1);
        q[2] = kSinkCommand;
    }
    const auto t0 = Clock::now();
    for (uint32_t sent = 0; sent < kPackets;) {
        const size_t k = std::min<size_t>(packetsPerWrite, kPackets - sent);
        if (!sWriteAll(fd, block.data(), k * kPacketSize)) return 0;
        sent += uint32_t(k);
    }
    uint8_t reply[12];
    if (!sWriteAll(fd, kReport, sizeof kReport) || !benchReadAll(fd, reply, sizeof reply)) return 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    *arrived = sReceivedFrom(reply) - 1;
    close(fd);
    return kPackets / seconds;
}

} // namespace

int main()
{
    BenchModule module;
    if (!module.start({"--quiet", "--no-pty"})) {
        fprintf(stderr, "cannot start the virtual module\n");
        return 1;
    }
    uint32_t linkArrived = 0, rawArrived = 0, rawPooledArrived = 0;
    const double raw = sRawRate(module.port, 1, &rawArrived);
    const double rawPooled = sRawRate(module.port, aLINK_POOL_BUFFER_SIZE / kPacketSize, &rawPooledArrived);
    const double link = sLinkRate(module.port, &linkArrived);
    printf("link_pooled_rate: %.0f packets/s (%u of %u arrived)\n", link, linkArrived, kPackets);
    printf("raw_write_rate: %.0f packets/s (one send per packet, %u arrived)\n", raw, rawArrived);
    printf("raw_block_write_rate: %.0f packets/s (136 packets per send, %u arrived)\n", rawPooled, rawPooledArrived);
    printf("link_vs_raw_ratio: %.2f x\n", link / raw);
    printf("link_vs_raw_block_ratio: %.2f x\n", link / rawPooled);
    return (linkArrived == kPackets && rawArrived == kPackets) ? 0 : 1;
}
