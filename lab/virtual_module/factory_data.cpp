// The device side of the factory data: one function per exchange. Byte 1 of a request holds
// the block (bits 0-3) and the flags 0x10 write, 0x20 end of transfer, 0x40 first packet:
//   read      ^ BLOCK[|40]              -> ^ BLOCK, up to 26 bytes from where the read is
//   write     ^ BLOCK|10[|40] BYTES     -> ^ BLOCK (the first starts a new buffer)
//   end       ^ 20 COUNT(u16 BE)        -> ^ 00, or ^ 80 CODE (with --factory-end-names-block
//                                          ^ BLOCK, or ^ BLOCK|80 CODE, once the transfer is known)
// Errors of reads and writes: ^ BLOCK|80 CODE. The end request names no block: it ends the
// session's transfer in progress, replacing the block after a write when COUNT is the number
// of bytes received (after a read, COUNT must be the number sent).
#include "factory_data.h"

#include "module.h"
#include "protocols.h"
#include "store_slots.h"
#include "uei_wire.h"

#include <algorithm>
#include <memory>

namespace vm {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kFactoryFlags = 1; // block number and flags
constexpr size_t kFactoryPayload = 2;
constexpr size_t kFactoryEndSize = 4; // ^, 0x20, count high, count low
constexpr uint8_t kFactoryBlockMask = 0x0F;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryEnd = 0x20;
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryError = 0x80;
constexpr size_t kFactoryChunk = 26;

class FactoryData {
public:
    explicit FactoryData(Module& m) : m_m(m)
    {
        for (Device& d : m.devices())
            for (uint8_t b = 0; b < kFactoryBlocks; ++b)
                for (size_t i = 0; i < m.options().factorySize; ++i)
                    d.factoryData.blocks[b].push_back(factoryPattern(b, i));
    }

    void onRequest(Session& s, Device& d, const Packet& p)
    {
        const Bytes& q = p.data;
        if (q.size() <= kFactoryFlags) {
            m_m.log(s, d, "factory request without block (no answer)");
            return;
        }
        const uint8_t flags = q[kFactoryFlags];
        if (flags & kFactoryError)
            fail(s, d, flags & kFactoryBlockMask, kErrPacket, "error flag in a request");
        else if (flags & kFactoryEnd)
            end(s, d, q);
        else if (flags & kFactoryWrite)
            write(s, d, q);
        else
            read(s, d, q);
    }

    void onClose(Session& s)
    {
        for (Device& d : m_m.devices()) d.factoryData.transfers.erase(s.id);
    }

private:
    void fail(Session& s, Device& d, uint8_t block, uint8_t code, const char* why)
    {
        m_m.log(s, d, "factory block %u: %s -> error %u", unsigned(block), why, unsigned(code));
        m_m.reply(s, d, {kCmdFactory, uint8_t(block | kFactoryError), code});
    }

    void read(Session& s, Device& d, const Bytes& q)
    {
        const uint8_t block = q[kFactoryFlags] & kFactoryBlockMask;
        auto& transfers = d.factoryData.transfers;
        if (q.size() > kFactoryPayload) return fail(s, d, block, kErrSize, "read with data");
        if (q[kFactoryFlags] & kFactoryFirst) {
            transfers[s.id] = FactoryTransfer{false, block, 0, {}};
        } else {
            auto it = transfers.find(s.id);
            if (it == transfers.end() || it->second.writing || it->second.block != block)
                return fail(s, d, block, kErrMode, "no read of this block in progress");
        }
        FactoryTransfer& t = transfers[s.id];
        const Bytes& bytes = d.factoryData.blocks[block];
        const size_t take =
            t.position < bytes.size() ? std::min(kFactoryChunk, bytes.size() - t.position) : 0;
        Bytes out = {kCmdFactory, block};
        if (take)
            out.insert(out.end(), bytes.begin() + t.position, bytes.begin() + t.position + take);
        m_m.log(s, d, "factory read block %u at %zu -> %zu bytes", unsigned(block), t.position,
                take);
        t.position += take;
        m_m.reply(s, d, out);
    }

    void write(Session& s, Device& d, const Bytes& q)
    {
        const uint8_t block = q[kFactoryFlags] & kFactoryBlockMask;
        auto& transfers = d.factoryData.transfers;
        if (q[kFactoryFlags] & kFactoryFirst) {
            transfers[s.id] = FactoryTransfer{true, block, 0, {}};
        } else {
            auto it = transfers.find(s.id);
            if (it == transfers.end() || !it->second.writing || it->second.block != block)
                return fail(s, d, block, kErrMode, "no write of this block in progress");
        }
        FactoryTransfer& t = transfers[s.id];
        const size_t length = q.size() - kFactoryPayload;
        if (++d.factoryData.writes == m_m.options().faultFactoryWrite) {
            transfers.erase(s.id);
            return fail(s, d, block, kErrWrite, "write failed (fault)");
        }
        if (t.bytes.size() + length > kMaxFactorySize) {
            transfers.erase(s.id);
            return fail(s, d, block, kErrSize, "block too long");
        }
        t.bytes.insert(t.bytes.end(), q.begin() + kFactoryPayload, q.end());
        m_m.log(s, d, "factory write block %u: %zu bytes (now %zu)", unsigned(block), length,
                t.bytes.size());
        m_m.reply(s, d, {kCmdFactory, block});
    }

    void end(Session& s, Device& d, const Bytes& q)
    {
        if (q.size() < kFactoryEndSize) return fail(s, d, 0, kErrShortCommand, "short end");
        if (q.size() > kFactoryEndSize) return fail(s, d, 0, kErrSize, "end too long");
        auto& transfers = d.factoryData.transfers;
        auto it = transfers.find(s.id);
        if (it == transfers.end()) return fail(s, d, 0, kErrMode, "no transfer in progress");
        const FactoryTransfer t = std::move(it->second);
        transfers.erase(it);
        const size_t count = size_t(q[kFactoryPayload]) << 8 | q[kFactoryPayload + 1];
        const size_t done = t.writing ? t.bytes.size() : t.position;
        // A module that builds its replies from the transfer names the transfer's block.
        const uint8_t named = m_m.options().factoryEndNamesBlock ? t.block : 0;
        if (count != done)
            return fail(s, d, named, kErrSize,
                        t.writing ? "count is not the bytes received"
                                  : "count is not the bytes sent");
        if (t.writing) {
            d.factoryData.blocks[t.block] = t.bytes;
            saveStoreFile(m_m);
        }
        m_m.log(s, d, "factory %s block %u ends with %zu bytes -> %u", t.writing ? "write" : "read",
                unsigned(t.block), count, unsigned(named));
        m_m.reply(s, d, {kCmdFactory, named});
    }

    Module& m_m;
};

} // namespace

void installFactoryData(Module& m)
{
    auto factory = std::make_shared<FactoryData>(m);
    m.addHandler(kCmdFactory, [factory](Session& s, Device& d, const Packet& p) {
        factory->onRequest(s, d, p);
    });
    m.addCloseHandler([factory](Session& s) { factory->onClose(s); });
}

} // namespace vm
