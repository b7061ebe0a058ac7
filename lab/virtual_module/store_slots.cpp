// The device side of the store slots: one function per exchange. Requests and replies (data
// bytes; an error reply has the operation byte | 0x80 and the error code where the table
// says):
//   capacity   4 1 STORE SLOT     -> 4 1 STORE SLOT CAPACITY(u16 BE)  error: 4 81 STORE SLOT CODE
//   size       4 2 STORE SLOT     -> 4 2 STORE SLOT SIZE(u16 BE)
//   open read  4 3 STORE SLOT     -> 4 3 STORE SLOT HANDLE
//   open write 4 4 STORE SLOT     -> 4 4 STORE SLOT HANDLE (the slot is emptied)
//   read       4 6 HANDLE         -> 4 6 HANDLE up to 25 bytes      error: 4 86 HANDLE CODE
//   write      4 7 HANDLE BYTES   -> 4 7 HANDLE SUM8 (bytes appended)
//   close      4 8 HANDLE         -> 4 8 HANDLE 0
#include "store_slots.h"

#include "module.h"
#include "protocols.h"
#include "uei_wire.h"
#include "upgrade_state.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace vm {

namespace {

using Bytes = std::vector<uint8_t>;

enum SlotOperation : uint8_t {
    kSlotCapacity = 1,
    kSlotSize = 2,
    kSlotOpenRead = 3,
    kSlotOpenWrite = 4,
    kSlotRead = 6,
    kSlotWrite = 7,
    kSlotClose = 8,
};
constexpr uint8_t kSlotErrorFlag = 0x80;

// Request layouts: 4, operation, then store and slot (operations 1 to 4) or a handle.
constexpr size_t kSlotOperation = 1;
constexpr size_t kSlotStore = 2;
constexpr size_t kSlotNumber = 3;
constexpr size_t kSlotHandle = 2;
constexpr size_t kSlotAddressedSize = 4; // 4, operation, store, slot
constexpr size_t kSlotHandleSize = 3;    // 4, operation, handle
constexpr size_t kSlotChunk = 25;        // bytes of one read reply or write request
constexpr uint8_t kCloseOk = 0;

// An error reply: the request's first `header` bytes (missing ones as 0), the operation
// flagged, then the code.
Bytes sError(const Bytes& q, size_t header, uint8_t code)
{
    Bytes out(q.begin(), q.begin() + std::min(q.size(), header));
    out.resize(header, 0);
    out[kSlotOperation] |= kSlotErrorFlag;
    out.push_back(code);
    return out;
}

class StoreSlots {
public:
    explicit StoreSlots(Module& m) : m_m(m) {}

    void onRequest(Session& s, Device& d, const Packet& p)
    {
        const Bytes& q = p.data;
        if (q.size() <= kSlotOperation) {
            m_m.log(s, d, "slot request without operation (no answer)");
            return;
        }
        switch (q[kSlotOperation]) {
        case kSlotCapacity:
        case kSlotSize:
            return query(s, d, q);
        case kSlotOpenRead:
        case kSlotOpenWrite:
            return open(s, d, q);
        case kSlotRead:
            return read(s, d, q);
        case kSlotWrite:
            return write(s, d, q);
        case kSlotClose:
            return closeHandle(s, d, q);
        default:
            return fail(s, d, q, kSlotHandleSize, kErrInvalidOption, "unknown operation");
        }
    }

    // A session that ends loses its handles.
    void onClose(Session& s)
    {
        bool changed = false;
        for (Device& d : m_m.devices()) {
            auto& handles = d.slots.handles;
            for (auto it = handles.begin(); it != handles.end();) {
                if (it->first.first == s.id) {
                    it = handles.erase(it);
                    changed = true;
                } else {
                    ++it;
                }
            }
        }
        if (changed) saveStoreFile(m_m);
    }

private:
    void fail(Session& s, Device& d, const Bytes& q, size_t header, uint8_t code, const char* why)
    {
        m_m.log(s, d, "slot operation %u: %s -> error %u", unsigned(q[kSlotOperation]), why,
                unsigned(code));
        m_m.reply(s, d, sError(q, header, code));
    }

    // Checks an addressed request (operations 1 to 4); the slot's bytes, or null after an
    // error reply.
    Bytes* addressed(Session& s, Device& d, const Bytes& q)
    {
        if (q.size() < kSlotAddressedSize) {
            fail(s, d, q, kSlotAddressedSize, kErrShortCommand, "short request");
            return nullptr;
        }
        if (q.size() > kSlotAddressedSize) {
            fail(s, d, q, kSlotAddressedSize, kErrSize, "request too long");
            return nullptr;
        }
        if (q[kSlotStore] >= kSlotStores || q[kSlotNumber] >= kSlotsPerStore) {
            fail(s, d, q, kSlotAddressedSize, kErrIndexRange, "no such store or slot");
            return nullptr;
        }
        return &d.slots.slots[q[kSlotStore] * kSlotsPerStore + q[kSlotNumber]];
    }

    // Finds the session's handle of a handle request; null after an error reply.
    SlotHandle* handle(Session& s, Device& d, const Bytes& q, bool payload)
    {
        if (q.size() < kSlotHandleSize) {
            fail(s, d, q, kSlotHandleSize, kErrShortCommand, "short request");
            return nullptr;
        }
        if (!payload && q.size() > kSlotHandleSize) {
            fail(s, d, q, kSlotHandleSize, kErrSize, "request too long");
            return nullptr;
        }
        auto it = d.slots.handles.find({s.id, q[kSlotHandle]});
        if (it == d.slots.handles.end()) {
            fail(s, d, q, kSlotHandleSize, kErrParam, "unknown handle");
            return nullptr;
        }
        return &it->second;
    }

    Bytes& slotOf(Device& d, const SlotHandle& h)
    {
        return d.slots.slots[h.store * kSlotsPerStore + h.slot];
    }

    void query(Session& s, Device& d, const Bytes& q)
    {
        const Bytes* slot = addressed(s, d, q);
        if (!slot) return;
        const bool capacity = q[kSlotOperation] == kSlotCapacity;
        const uint32_t value = capacity ? m_m.options().slotCapacity : uint32_t(slot->size());
        Bytes out = q;
        out.push_back(uint8_t(value >> 8));
        out.push_back(uint8_t(value));
        m_m.log(s, d, "slot %u/%u %s -> %u", unsigned(q[kSlotStore]), unsigned(q[kSlotNumber]),
                capacity ? "capacity" : "size", value);
        m_m.reply(s, d, out);
    }

    void open(Session& s, Device& d, const Bytes& q)
    {
        Bytes* slot = addressed(s, d, q);
        if (!slot) return;
        if (m_m.options().faultSlotOpen)
            return fail(s, d, q, kSlotAddressedSize, kErrBusy, "open refused (fault)");
        uint8_t number = 1;
        while (number <= kSlotHandles && d.slots.handles.count({s.id, number})) ++number;
        if (number > kSlotHandles)
            return fail(s, d, q, kSlotAddressedSize, kErrResource, "no free handle");
        SlotHandle h;
        h.store = q[kSlotStore];
        h.slot = q[kSlotNumber];
        h.writing = q[kSlotOperation] == kSlotOpenWrite;
        if (h.writing) slot->clear();
        d.slots.handles[{s.id, number}] = h;
        saveStoreFile(m_m);
        m_m.log(s, d, "slot %u/%u open for %s -> handle %u", unsigned(h.store), unsigned(h.slot),
                h.writing ? "writing" : "reading", unsigned(number));
        Bytes out = q;
        out.push_back(number);
        m_m.reply(s, d, out);
    }

    void read(Session& s, Device& d, const Bytes& q)
    {
        SlotHandle* h = handle(s, d, q, false);
        if (!h) return;
        if (h->writing) return fail(s, d, q, kSlotHandleSize, kErrMode, "open for writing");
        const Bytes& slot = slotOf(d, *h);
        size_t end = slot.size();
        const int32_t shortRead = m_m.options().slotShortRead;
        if (shortRead >= 0) end = std::min(end, size_t(shortRead));
        const size_t take = h->position < end ? std::min(kSlotChunk, end - h->position) : 0;
        Bytes out = q;
        if (take)
            out.insert(out.end(), slot.begin() + h->position, slot.begin() + h->position + take);
        m_m.log(s, d, "slot read handle %u at %zu -> %zu bytes", unsigned(q[kSlotHandle]),
                h->position, take);
        h->position += take;
        saveStoreFile(m_m); // the handle's position
        m_m.reply(s, d, out);
    }

    void write(Session& s, Device& d, const Bytes& q)
    {
        SlotHandle* h = handle(s, d, q, true);
        if (!h) return;
        if (!h->writing) return fail(s, d, q, kSlotHandleSize, kErrMode, "open for reading");
        const uint64_t n = ++d.slots.writes;
        if (n == m_m.options().faultSlotWrite)
            return fail(s, d, q, kSlotHandleSize, kErrWrite, "write failed (fault)");
        Bytes& slot = slotOf(d, *h);
        const size_t length = q.size() - kSlotHandleSize;
        if (slot.size() + length > m_m.options().slotCapacity)
            return fail(s, d, q, kSlotHandleSize, kErrSize, "beyond the capacity");
        uint8_t sum = 0;
        for (size_t i = kSlotHandleSize; i < q.size(); ++i) sum = uint8_t(sum + q[i]);
        slot.insert(slot.end(), q.begin() + kSlotHandleSize, q.end());
        saveStoreFile(m_m);
        m_m.log(s, d, "slot write handle %u: %zu bytes (now %zu) -> sum %u",
                unsigned(q[kSlotHandle]), length, slot.size(), unsigned(sum));
        m_m.reply(s, d, {kCmdSlot, kSlotWrite, q[kSlotHandle], sum});
    }

    void closeHandle(Session& s, Device& d, const Bytes& q)
    {
        if (!handle(s, d, q, false)) return;
        d.slots.handles.erase({s.id, q[kSlotHandle]});
        saveStoreFile(m_m);
        m_m.log(s, d, "slot close handle %u -> 0", unsigned(q[kSlotHandle]));
        m_m.reply(s, d, {kCmdSlot, kSlotClose, q[kSlotHandle], kCloseOk});
    }

    Module& m_m;
};

void sHex(std::string& out, const std::vector<uint8_t>& bytes)
{
    out += ' ' + std::to_string(bytes.size());
    if (bytes.empty()) return;
    out += ' ';
    static const char kDigits[] = "0123456789ABCDEF";
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
}

} // namespace

void saveStoreFile(const Module& m)
{
    const std::string& path = m.options().storeFile;
    if (path.empty()) return;
    std::string text;
    for (const Device& d : m.devices()) {
        const std::string address = std::to_string(d.id.address);
        for (size_t i = 0; i < d.slots.slots.size(); ++i) {
            text += "slot " + address + ' ' + std::to_string(i / kSlotsPerStore) + ' ' +
                    std::to_string(i % kSlotsPerStore);
            sHex(text, d.slots.slots[i]);
            text += '\n';
        }
        for (size_t b = 0; b < d.factoryData.blocks.size(); ++b) {
            text += "factory " + address + ' ' + std::to_string(b);
            sHex(text, d.factoryData.blocks[b]);
            text += '\n';
        }
        for (const auto& [key, h] : d.slots.handles) {
            text += "handle " + address + ' ' + std::to_string(key.first) + ' ' +
                    std::to_string(key.second) + ' ' + std::to_string(h.store) + ' ' +
                    std::to_string(h.slot) + (h.writing ? " write " : " read ") +
                    std::to_string(h.position) + '\n';
        }
    }
    std::string error;
    if (!writeFileAtomically(path, text, &error))
        fprintf(stderr, "virtual_module: store file %s\n", error.c_str());
}

void installStoreSlots(Module& m)
{
    auto slots = std::make_shared<StoreSlots>(m);
    m.addHandler(kCmdSlot,
                 [slots](Session& s, Device& d, const Packet& p) { slots->onRequest(s, d, p); });
    m.addCloseHandler([slots](Session& s) { slots->onClose(s); });
}

} // namespace vm
