// Sustained one-way throughput of 30-byte packets through the link engine with pooling on,
// against raw socket writes of the same bytes, both to the virtual module over TCP. The
// module's own count confirms every packet arrived.
#include "LoopbackPort.h"
#include "VirtualModule.h"

#include "PooledSend.h"

#include "aLink.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

constexpr uint32_t kPackets = 200000;
constexpr size_t kPacketSize = 30;
constexpr uint8_t kAddress = testsupport::kModuleAddress;
using bench::kSinkCommand;
constexpr uint8_t kReport[4] = {kAddress, 0x02, testsupport::kCmdFault, testsupport::kFaultReport};
constexpr int kReportWaitMs = 60000;

using Clock = std::chrono::steady_clock;

// Packets the module received on the connection, less `own` of this program's making, from
// its report reply; 0 when the bytes are no report.
uint32_t sArrived(const uint8_t* wire, size_t size, uint32_t own)
{
    testsupport::ModuleReport report;
    if (!testsupport::parseModuleReport(wire, size, &report) || report.received < own) return 0;
    return report.received - own;
}

double sLinkRate(uint16_t port, uint32_t* arrived)
{
    aLinkRef link = aLink_CreateTCPIP(7, htonl(INADDR_LOOPBACK), port);
    if (!link) return 0;
    const auto t0 = Clock::now();
    bench::sendPooledSinkPackets(link, kAddress, kPacketSize, kPackets);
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
    *arrived = sArrived(wire, n, 2); // less the force route and the report
    aPacket_Destroy(&reply);
    aLink_Destroy(&link);
    return kPackets / seconds;
}

// Raw writes of packetsPerWrite packets each; the module's count closes the measurement.
double sRawRate(uint16_t port, size_t packetsPerWrite, uint32_t* arrived)
{
    const int fd = testsupport::connectLoopback(port);
    if (fd < 0) return 0;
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
        if (!testsupport::writeAll(fd, block.data(), k * kPacketSize)) return 0;
        sent += uint32_t(k);
    }
    uint8_t reply[testsupport::kReportWireSize];
    if (!testsupport::writeAll(fd, kReport, sizeof kReport) ||
        !testsupport::readExactly(fd, reply, sizeof reply, kReportWaitMs))
        return 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    *arrived = sArrived(reply, sizeof reply, 1); // less the report
    close(fd);
    return kPackets / seconds;
}

} // namespace

int main()
{
    testsupport::VirtualModule module;
    if (!module.start({"--quiet", "--no-pty"})) {
        fprintf(stderr, "cannot start the virtual module\n");
        return 1;
    }
    uint32_t linkArrived = 0, rawArrived = 0, rawPooledArrived = 0;
    const double raw = sRawRate(module.port, 1, &rawArrived);
    const double rawPooled =
        sRawRate(module.port, aLINK_POOL_BUFFER_SIZE / kPacketSize, &rawPooledArrived);
    const double link = sLinkRate(module.port, &linkArrived);
    printf("link_pooled_rate: %.0f packets/s (%u of %u arrived)\n", link, linkArrived, kPackets);
    printf("raw_write_rate: %.0f packets/s (one send per packet, %u arrived)\n", raw, rawArrived);
    printf("raw_block_write_rate: %.0f packets/s (136 packets per send, %u arrived)\n", rawPooled,
           rawPooledArrived);
    printf("link_vs_raw_ratio: %.2f x\n", link / raw);
    printf("link_vs_raw_block_ratio: %.2f x\n", link / rawPooled);
    return (linkArrived == kPackets && rawArrived == kPackets) ? 0 : 1;
}
