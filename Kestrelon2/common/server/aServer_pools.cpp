// Byte-array pools: the chunks of one client's multi-packet byte-array set are held back
// until its last chunk has come, then are served as one request, so that the
// module sees them back to back whatever other clients send meanwhile. A pool belongs to
// one client and one transfer (address, command, option and specifier bytes); that
// client's other requests pass it by.
#include "aServerInternal.h"

#include "aUEI.h"

#include <string.h>

namespace {

constexpr size_t kMaxPools = 16;     // pools open at once
constexpr size_t kMaxChunks = 44000; // chunks of one set (a 1 MiB set has 43691)
constexpr uint8_t kSequenceMask = 0x7F;

constexpr size_t kKeyAddress = 0;
constexpr size_t kKeyBytes = 3; // command, option byte, specifier byte
constexpr size_t kChunkMinData = kKeyBytes + 1;

// A chunk that opens a pool: the first of a set, full, with more to come.
bool sOpensPool(const aPacket* packet)
{
    return packet->dataSize == aSERVER_CHUNK_OPEN_SIZE && aServer_IsContinuedChunk(packet) &&
           aUEI_getBytesSequence(packet) == 0;
}

void sKeyOf(const aPacket* packet, uint8_t key[4])
{
    key[kKeyAddress] = packet->address;
    memcpy(key + 1, packet->data, kKeyBytes);
}

std::vector<uint8_t> sFrameOf(const aPacket* packet)
{
    uint8_t frame[aSERVER_PACKET_FRAME_MAX];
    const size_t size = aServer_PacketToFrame(packet, frame, sizeof frame);
    return std::vector<uint8_t>(frame, frame + size);
}

} // namespace

void aServerPools::age(uint64_t now)
{
    for (auto it = pools_.begin(); it != pools_.end();) {
        if (now - it->grewAt > aSERVER_POOL_IDLE_MS) {
            aServer_Log("setUEIBytes is stale, destroying\n");
            it = pools_.erase(it);
        } else {
            ++it;
        }
    }
}

void aServerPools::dropClient(const std::string& client)
{
    for (auto it = pools_.begin(); it != pools_.end();)
        it = it->client == client ? pools_.erase(it) : it + 1;
}

aServerPools::Offer aServerPools::offer(const std::string& client, const aPacket* packet,
                                        std::vector<std::vector<uint8_t>>* set, uint64_t now)
{
    if (!packet || packet->check != aPACKET_CHECK || !aUEI_isUEIPayload(packet))
        return Offer::NotTaken;
    age(now);
    if (packet->dataSize < kChunkMinData) return Offer::NotTaken;
    uint8_t key[4];
    sKeyOf(packet, key);
    auto pool = pools_.begin();
    while (pool != pools_.end() && (pool->client != client || memcmp(pool->key, key, 4) != 0))
        ++pool;

    if (pool == pools_.end()) {
        if (!sOpensPool(packet)) return Offer::NotTaken;
        size_t own = 0;
        for (const Pool& p : pools_) own += p.client == client ? 1 : 0;
        if (pools_.size() >= kMaxPools || own >= aSERVER_POOLS_PER_CLIENT) {
            aServer_Log("too many byte-array sets under way; chunk passed on unpooled\n");
            return Offer::NotTaken;
        }
        Pool fresh{client, {}, {sFrameOf(packet)}, 0, now};
        memcpy(fresh.key, key, sizeof key);
        pools_.push_back(std::move(fresh));
        return Offer::Taken;
    }

    const uint8_t sequence = aUEI_getBytesSequence(packet);
    if (sequence != uint8_t((pool->last + 1) & kSequenceMask)) {
        if (sOpensPool(packet)) {
            // The client began the transfer anew; what it sent before is void.
            pool->frames.assign(1, sFrameOf(packet));
            pool->last = 0;
            pool->grewAt = now;
        } else {
            aServer_Log("BOOM: Sequence mix up. ttl will clean it up. \n");
        }
        return Offer::Taken;
    }
    pool->frames.push_back(sFrameOf(packet));
    pool->grewAt = now;
    if (aServer_IsContinuedChunk(packet)) {
        pool->last = sequence;
        if (pool->frames.size() >= kMaxChunks) {
            aServer_Log("byte-array set longer than %zu chunks dropped\n", kMaxChunks);
            pools_.erase(pool);
        }
        return Offer::Taken;
    }
    *set = std::move(pool->frames);
    pools_.erase(pool);
    return Offer::Complete;
}
