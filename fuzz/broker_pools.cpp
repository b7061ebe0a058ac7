// The broker's byte-array pools: any packets of several clients, offered in turn as time
// goes by. The input is a run of (control byte, packet frame led by its length byte); the
// control byte names one of four clients (bits 0-1), may make that client leave first (bit
// 2: its pools go) and says how long after the last packet this one comes (bits 3-7, in
// steps of 200 ms, so that pools also go stale). A set comes out whole only when its chunks
// came from one client for one transfer, in sequence, from a full first chunk to a last
// one; what is not taken goes on unpooled, and no client holds more pools than allowed.
#include "aServerInternal.h"
#include "aServer_frames.h"
#include "aUEI.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kClients = 4;
constexpr uint64_t kStepMs = 200;

// A full chunk (27 or 28 data bytes) with its continuation bit: more follow.
bool sContinued(const std::vector<uint8_t>& frame)
{
    const size_t n = frame.size() - 2;
    return (n == 27 || n == 28) && (frame.back() & 0x80) != 0;
}

// A completed set: whole frames of one transfer, numbered 0, 1, 2, ... modulo 128, every one
// but the last continued, the first full.
void sCheckSet(const std::vector<std::vector<uint8_t>>& set, const aPacket* last)
{
    if (set.empty()) std::abort();
    uint8_t key[4];
    for (size_t i = 0; i < set.size(); ++i) {
        const std::vector<uint8_t>& f = set[i];
        if (f.size() < 2 + 4 || f[1] != f.size() - 2) std::abort();
        if (i == 0) {
            if (f[1] != aSERVER_CHUNK_OPEN_SIZE) std::abort();
            std::memcpy(key, f.data(), 1);
            std::memcpy(key + 1, f.data() + 2, 3);
        } else if (f[0] != key[0] || std::memcmp(f.data() + 2, key + 1, 3) != 0) {
            std::abort();
        }
        if ((f.back() & 0x7F) != (i & 0x7F)) std::abort();
        if (sContinued(f) != (i + 1 < set.size())) std::abort();
    }
    uint8_t frame[aSERVER_PACKET_FRAME_MAX];
    const size_t size = aServer_PacketToFrame(last, frame, sizeof frame);
    if (set.back() != std::vector<uint8_t>(frame, frame + size)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    aServerPools pools;
    uint64_t now = 1000000;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t control = data[at++];
        const std::string client(1, char('a' + control % kClients));
        now += kStepMs * (control >> 3);
        if (control & 4) {
            const size_t before = pools.count();
            pools.dropClient(client);
            if (pools.count() > before) std::abort();
        }
        const size_t asked = data[at++];
        const size_t length = std::min(asked, size - at);
        aPacket* packet = aServer_FrameToPacket(data + at, length);
        at += length;
        if (!packet) continue;
        std::vector<std::vector<uint8_t>> set;
        const aServerPools::Offer offer = pools.offer(client, packet, &set, now);
        if (offer == aServerPools::Offer::Complete) {
            sCheckSet(set, packet);
        } else if (!set.empty()) {
            std::abort(); // only a completed set is handed out
        }
        if (pools.count() > kClients * aSERVER_POOLS_PER_CLIENT) std::abort();
        aPacket_Destroy(&packet);
    }
    return 0;
}
