// Stream subscriptions: the stream table of subscriptions and cached values, the filter
// that catches samples on the engine's reader thread, and the exchange with the module.
#include "internal/LinkImpl.h"
#include "internal/StreamDispatch.h"

#include <iterator>

namespace Veltrane {
namespace Kestrelon {

namespace {

// cmdSTREAM options and the acknowledgement awaited for each.
constexpr uint8_t kStreamOptionState = 1;   // get: does the module stream
constexpr uint8_t kStreamOptionEnable = 1;  // set: subscribe
constexpr uint8_t kStreamOptionDisable = 2; // set: unsubscribe

// _getGenericStreamKeyMask: every non-empty combination of wildcards in the index, option,
// command and sub-index elements (never the module).
constexpr uint64_t kWildcardMasks[] = {
    0xFF,         0xFF00,       0xFFFF,       0xFF0000,     0xFF00FF,
    0xFFFF00,     0xFFFFFF,     0xFF00000000, 0xFF000000FF, 0xFF0000FF00,
    0xFF0000FFFF, 0xFF00FF0000, 0xFF00FF00FF, 0xFF00FFFF00, 0xFF00FFFFFF,
};

// True when every element of key equals the pattern's, a pattern element of 0xFF
// matching any value.
bool sKeyMatches(uint64_t key, uint64_t pattern)
{
    // Relies on the element numbers running from 0 to 4 without a gap. Only the pattern's 0xFF is
    // a wildcard: a key whose index is 0xFF does not match a pattern with index 0, so disabling
    // index 0 leaves an any-index subscription in place.
    for (int e = Link::STREAM_KEY_MODULE; e <= Link::STREAM_KEY_SUBINDEX; ++e) {
        const uint8_t want = Link::getStreamKeyElement(pattern, e);
        if (want != Link::STREAM_WILDCARD && want != Link::getStreamKeyElement(key, e))
            return false;
    }
    return true;
}

// A value cache entry: a key without wildcard elements.
bool sIsExactKey(uint64_t key)
{
    // Starts at the command because registerStreamCallback refuses 0xFF as a module. Subscriptions
    // fail this test by their sub-index, which registration sets to 0xFF.
    for (int e = Link::STREAM_KEY_COMMAND; e <= Link::STREAM_KEY_SUBINDEX; ++e)
        if (Link::getStreamKeyElement(key, e) == Link::STREAM_WILDCARD) return false;
    return true;
}

// The caller holds tableMutex. erase returns the following iterator, so the loop never steps from
// a removed entry.
void sEraseMatching(std::map<uint64_t, StreamEntry>& table, uint64_t pattern)
{
    for (auto it = table.begin(); it != table.end();)
        it = sKeyMatches(it->first, pattern) ? table.erase(it) : std::next(it);
}

// The engine-side handler of one Link (see StreamDispatch.h).
bool sLinkStreamFilter(const aPacket* packet, void* owner)
{
    return static_cast<Link::impl*>(owner)->onStreamPacket(packet);
}

} // namespace

// Brings filter and worker in line with whether the table is in use. registerStreamCallback calls
// it with controlMutex held but tableMutex free, since stopDelivery locks tableMutex itself.
// Turning delivery off on a live link is aErrNone, so the caller goes on to tell the module.
aErr Link::installStreamFilter(bool enable)
{
    impl& d = *m_impl;
    const aLinkRef id = d.linkId.load();
    if (!enable || id == 0) {
        d.stopDelivery();
        return id == 0 ? aErrConnection : aErrNone;
    }
    // After a change of engine link the handler is taken off the old one first. filterLink is set
    // only once streamDispatchAdd has succeeded, so it names a link only while the handler is
    // registered there.
    if (d.filterLink != id) {
        if (d.filterLink != 0) streamDispatchRemove(d.filterLink, &d);
        d.filterLink = 0;
        const aErr e = streamDispatchAdd(id, sLinkStreamFilter, &d);
        if (e != aErrNone) return e;
        d.filterLink = id;
    }
    return d.startDelivery();
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, streamCallback callback, void* reference)
{
    if (!m_impl) return aErrMemory;
    if (module == STREAM_WILDCARD || (module & 1) != 0) return aErrParam;
    impl& d = *m_impl;
    // The sub-index is a wildcard, so one subscription covers all sub-indexes, and disabling also
    // erases the cached value of each. Module 2, command 0x1E, option 3, index 0 give
    // 0xFF021E0300.
    const uint64_t key = createStreamKey(module, command, option, index, STREAM_WILDCARD);
    aErr e = aErrNone;
    {
        // Held through the whole exchange, so registrations on this Link run one after another.
        // tableMutex is taken only briefly inside it, so the reader thread can go on storing
        // samples while the reply is awaited.
        std::lock_guard<std::mutex> control(d.controlMutex);
        try {
            std::lock_guard<std::mutex> table(d.tableMutex);
            if (enable) {
                StreamEntry& entry = d.table[key];
                entry.key = key;
                entry.callback = std::move(callback);
                entry.reference = reference;
            } else {
                sEraseMatching(d.table, key);
            }
        } catch (...) {
            return aErrMemory;
        }
        bool any;
        {
            std::lock_guard<std::mutex> table(d.tableMutex);
            any = !d.table.empty();
        }
        // The table is filled before the filter goes in and the module is told, so the first
        // sample already finds its subscription. When other entries remain after a disable, filter
        // and worker stay.
        e = installStreamFilter(any);
        if (e == aErrNone) {
            uei u{};
            u.module = module;
            u.command = cmdSTREAM;
            u.option = ueiOPTION_SET | (enable ? kStreamOptionEnable : kStreamOptionDisable);
            u.specifier = ueiSPECIFIER_REQUEST;
            u.type = ueiTypeInt;
            // The cast drops the sub-index in bits 32-39 and keeps module, command, option and
            // index: 0xFF021E0300 is sent as 0x021E0300.
            u.intVal = uint32_t(key);
            e = sendUEI(u);
            if (e == aErrNone)
                e = receiveUEI(module, cmdSTREAM, uint8_t(u.option | ueiOPTION_ACK), 0, &u);
            if (e == aErrNone) e = ueiReplyError(u);
        }
        // Undoes the registration by pattern, so an earlier subscription under the same key and
        // its cached values go too. Delivery stops only if nothing else is left in the table.
        if (e != aErrNone) {
            {
                std::lock_guard<std::mutex> table(d.tableMutex);
                sEraseMatching(d.table, key);
                any = !d.table.empty();
            }
            if (!any) d.stopDelivery();
        }
    }
    // Must come after the block above has released controlMutex: joinRetiredWorkers locks it
    // again, and a retiring worker may be in a callback that waits for it.
    d.joinRetiredWorkers();
    return e;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable)
{
    return registerStreamCallback(module, command, option, index, enable, streamCallback(),
                                  nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state)
{
    if (!state) return aErrParam;
    *state = 0;
    uei u{};
    u.module = module;
    u.command = cmdSTREAM;
    u.option = ueiOPTION_GET | kStreamOptionState;
    u.specifier = ueiSPECIFIER_REQUEST;
    u.type = ueiTypeNone;
    aErr e = sendUEI(u);
    if (e != aErrNone) return e;
    // A get is answered under the plain option number, without the acknowledge bit that
    // registerStreamCallback awaits for a set. u serves as request and reply, so its type below is
    // the reply's.
    e = receiveUEI(module, cmdSTREAM, kStreamOptionState, 0, &u);
    if (e != aErrNone) return e;
    e = ueiReplyError(u);
    if (e != aErrNone) return e;
    if (u.type != ueiTypeByte) return aErrPacket;
    *state = u.byteVal;
    return aErrNone;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value)
{
    if (!value) return aErrParam;
    if (!m_impl) return aErrNotFound;
    const uint64_t key = createStreamKey(module, command, option, index, subindex);
    std::lock_guard<std::mutex> table(m_impl->tableMutex);
    const auto found = m_impl->table.find(key);
    if (found == m_impl->table.end()) return aErrNotFound;
    *value = found->second.value;
    // The value has been written by now, so a stale result still delivers the last sample. Reading
    // clears fresh: two reads after one sample give aErrNone, then aErrStreamStale.
    if (!found->second.fresh) return aErrStreamStale;
    found->second.fresh = false;
    return aErrNone;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, size_t count,
                           size_t* filled)
{
    if (filled) *filled = 0;
    if (!isConnected()) return aErrConnection;
    if (!entries || !filled || count == 0) return aErrParam;
    const uint64_t pattern = createStreamKey(module, command, option, index, subindex);
    std::lock_guard<std::mutex> table(m_impl->tableMutex);
    for (const auto& kv : m_impl->table) {
        if (!sKeyMatches(kv.first, pattern) || !sIsExactKey(kv.first)) continue;
        // Tested only once a further match is found, so exactly count matches still end in
        // aErrNone.
        if (*filled == count) return aErrSize;
        entries[*filled].key = kv.first;
        entries[*filled].value = kv.second.value;
        ++*filled;
    }
    return aErrNone;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock)
{
    std::vector<uint64_t> keys;
    if (!m_impl) return keys;
    const uint64_t pattern = createStreamKey(module, command, option, index, subindex);
    // Locking is deferred because std::mutex is not recursive: a caller that already holds
    // tableMutex must not lock it again here.
    std::unique_lock<std::mutex> table(m_impl->tableMutex, std::defer_lock);
    if (lock) table.lock();
    try {
        for (const auto& kv : m_impl->table)
            if (sKeyMatches(kv.first, pattern)) keys.push_back(kv.first);
    } catch (...) {
        // Out of memory yields an empty list, not a partial one.
        keys.clear();
    }
    return keys;
}

// Runs on the reader thread and only queues callbacks, so a callback can use the stream calls
// without meeting a tableMutex held by its own thread. Byte-array packets fail to decode: they
// reach the callbacks but leave the cache alone.
bool Link::impl::onStreamPacket(const aPacket* packet)
{
    STREAM_PACKET kind;
    if (!getStreamPacketType(packet, &kind)) return false;
    const uint8_t subindex = isSubindexType(kind) ? packet->data[4] : 0;
    const uint64_t exact =
        createStreamKey(packet->address, packet->data[0], packet->data[1] & ueiOPTION_MASK,
                        packet->data[2] & ueiSPECIFIER_INDEX_MASK, subindex);
    uint32_t value = 0;
    const bool decoded = getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    std::lock_guard<std::mutex> guard(tableMutex);
    const auto cached = table.find(exact);
    if (cached != table.end()) {
        queueAsyncCallback(cached->second, packet);
        if (decoded) {
            cached->second.value = value;
            cached->second.fresh = true;
        }
    }
    bool subscribed = false;
    for (uint64_t mask : kWildcardMasks) {
        // OR with a mask turns the chosen elements into 0xFF, which gives the key a wildcard
        // subscription is stored under. Exact key 0x021E0300 with mask 0xFF000000FF becomes
        // 0xFF021E03FF, the subscription to any index. A sample matching several subscriptions
        // queues a call for each that has a callback.
        const auto found = table.find(exact | mask);
        if (found == table.end()) continue;
        subscribed = true;
        queueAsyncCallback(found->second, packet);
    }
    // A first sample creates its cache entry only when a subscription matched, so unsubscribed
    // streams do not grow the table. The new entry gets no callback, so later samples are not
    // delivered twice through it.
    if (cached == table.end() && subscribed && decoded) {
        try {
            StreamEntry& entry = table[exact];
            entry.key = exact;
            entry.value = value;
            entry.fresh = true;
        } catch (...) {
            // Without memory the sample only reaches the callbacks.
        }
    }
    // Every stream packet ends here, subscribed or not: it never answers a request.
    return true;
}

} // namespace Kestrelon
} // namespace Veltrane
