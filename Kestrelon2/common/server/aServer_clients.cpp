// The front end's clients, the broker's alone: which user each connection belongs to
// (looked up once per connection in the kernel's socket tables), whether it is served, and
// the streams it subscribed to. A client is forgotten when its connection goes, or when
// the descriptor it came on no longer names the same peer.
#include "aServerInternal.h"

#include "aSocketOwner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace {

constexpr size_t kMaxClients = 1024;              // connections remembered at once
constexpr size_t kMaxSubscriptionsPerClient = 32; // stream keys one client may hold
// Option and index bytes are masked to at most 0x3F and 0x1F before comparison, so 0xFF can never
// be mistaken for a real one.
constexpr uint8_t kWildcard = 0xFF;
constexpr uint8_t kOptionMask = 0x3F;
constexpr uint8_t kIndexMask = 0x1F;
// A stream control packet's key bytes: module, command, option, index.
constexpr size_t kControlKeyOffset = 3;
// A stream record: address, length, command, option, index, ...
constexpr size_t kRecordHeader = aPACKET_HEADER_SIZE;
// covers() reads this many payload bytes, so a shorter record must not be passed to it.
constexpr size_t kRecordKeyBytes = 3;

// Reads both ends of the connection on fd, and fails for a negative or closed descriptor or a peer
// that is not IPv4. The size checks matter because the calls report the real address length even
// when it did not fit.
bool sEnds(int fd, sockaddr_in* peer, sockaddr_in* local)
{
    socklen_t peerSize = sizeof *peer;
    socklen_t localSize = sizeof *local;
    return fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(peer), &peerSize) == 0 &&
           getsockname(fd, reinterpret_cast<sockaddr*>(local), &localSize) == 0 &&
           peerSize == sizeof *peer && localSize == sizeof *local && peer->sin_family == AF_INET;
}

// The wildcard counts only on the want side, so swapping the arguments changes the result.
bool sMatches(uint8_t want, uint8_t have)
{
    return want == kWildcard || want == have;
}

} // namespace

// Only the record's bytes are masked: an option byte of 0xC5 is compared as 0x05 and an index byte
// of 0xE2 as 0x02. The module has no wildcard and must match exactly.
bool aServerClients::StreamKey::covers(const uint8_t* record) const
{
    return record[0] == module && sMatches(command, record[kRecordHeader]) &&
           sMatches(option, record[kRecordHeader + 1] & kOptionMask) &&
           sMatches(index, record[kRecordHeader + 2] & kIndexMask);
}

// One-directional: a pattern with option 0xFF takes in a key with option 5, but a pattern with
// option 5 does not take in a key with option 0xFF.
bool aServerClients::StreamKey::within(const StreamKey& pattern) const
{
    return module == pattern.module && sMatches(pattern.command, command) &&
           sMatches(pattern.option, option) && sMatches(pattern.index, index);
}

// The system reuses descriptor numbers, so an equal fd proves nothing by itself; the peer's
// address and port must also be those admit() stored.
bool aServerClients::sameConnection(const Client& c) const
{
    sockaddr_in peer{}, local{};
    return sEnds(c.fd, &peer, &local) && peer.sin_addr.s_addr == c.peerAddress &&
           ntohs(peer.sin_port) == c.peerPort;
}

bool aServerClients::admit(const std::string& identity, int fd, const char* peerAddress)
{
    auto known = clients_.find(identity);
    if (known != clients_.end()) {
        if (known->second.fd == fd) return known->second.served;
        clients_.erase(known); // the same identity on another connection: look again
    }
    if (clients_.size() >= kMaxClients) {
        std::vector<std::string> gone;
        sweep(&gone);
        // Still full after the sweep: the newcomer is not recorded, so its next message tries
        // again.
        if (clients_.size() >= kMaxClients) {
            aServer_Log("too many clients; a new one is not served\n");
            return false;
        }
    }
    const char* from = peerAddress ? peerAddress : "(unknown address)";
    Client c;
    c.fd = fd;
    sockaddr_in peer{}, local{};
    const bool ends = sEnds(fd, &peer, &local);
    if (ends) {
        c.peerAddress = peer.sin_addr.s_addr;
        c.peerPort = ntohs(peer.sin_port);
    }
    if (!sameUserOnly_) {
        c.served = true;
        aServer_Log("client connected from %s\n", from);
    } else {
        uint32_t uid = 0;
        // Addresses are passed in network byte order, ports in host order.
        const bool owned =
            ends && aSocketOwner_TcpConnection(c.peerAddress, c.peerPort, local.sin_addr.s_addr,
                                               ntohs(local.sin_port), &uid);
        // uid starts at 0, which is root's id, so owned must be tested first or a failed lookup
        // would pass as root.
        c.served = owned && aSocketOwner_IsTrusted(uid);
        if (c.served)
            aServer_Log("client connected from %s\n", from);
        else if (owned)
            aServer_Log("client connected from %s as user %u, not this server's user: refused\n",
                        from, unsigned(uid));
        else
            aServer_Log("client connected from %s of unknown user: refused\n", from);
    }
    // Refusals are stored too, so further messages on that connection repeat neither the lookup
    // nor the log line. The new entry starts without subscriptions.
    clients_[identity] = c;
    return c.served;
}

void aServerClients::onStreamControl(const std::string& identity, const aPacket* packet)
{
    const bool enable = aServer_IsStreamEnable(packet);
    if (!enable && !aServer_IsStreamDisable(packet)) return;
    auto c = clients_.find(identity);
    if (c == clients_.end() || !c->second.served) return;
    // With the offset of 3, the key is data[3] (module) to data[6] (index).
    const uint8_t* k = packet->data + kControlKeyOffset;
    const StreamKey key{k[0], k[1], k[2], k[3]};
    std::vector<StreamKey>& keys = c->second.subscriptions;
    if (!enable) {
        // A disable with wildcards removes every narrower key at once, while a narrow disable
        // leaves a wildcard subscription in place.
        keys.erase(std::remove_if(keys.begin(), keys.end(),
                                  [&](const StreamKey& s) { return s.within(key); }),
                   keys.end());
        return;
    }
    // Tested before the limit, so a client holding 32 keys can repeat an enable without being
    // refused, and duplicates take no slots.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    if (keys.size() >= kMaxSubscriptionsPerClient) {
        aServer_Log("client holds %zu stream subscriptions; another one refused\n", keys.size());
        return;
    }
    keys.push_back(key);
    aServer_Log("Added stream entry\n");
}

void aServerClients::departed(int fd, std::vector<std::string>* gone)
{
    for (auto it = clients_.begin(); it != clients_.end();) {
        // The descriptor may already serve a newer connection: that one stays.
        if (it->second.fd == fd && !sameConnection(it->second)) {
            if (gone) gone->push_back(it->first);
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

// Needs no disconnect event, so it also finds connections whose event was missed. It asks the
// system about each client, which is why callers run it only periodically or when the table is
// full.
void aServerClients::sweep(std::vector<std::string>* gone)
{
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (!sameConnection(it->second)) {
            if (gone) gone->push_back(it->first);
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

// Copies the wanted records whole and in order, so out needs room for at most size bytes. A result
// of 0 means nothing in the batch is for this client.
size_t aServerClients::filter(const Client& c, const uint8_t* batch, size_t size,
                              uint8_t* out) const
{
    size_t fill = 0;
    for (size_t at = 0; at + kRecordHeader <= size;) {
        const size_t length = kRecordHeader + batch[at + 1];
        // A record cut off by the end of the batch stops the walk, and those before it are kept.
        if (at + length > size) break;
        // The length test comes first so that covers() cannot read into the next record. A record
        // matched by several subscriptions is still copied once.
        const bool wanted =
            batch[at + 1] >= kRecordKeyBytes &&
            std::any_of(c.subscriptions.begin(), c.subscriptions.end(),
                        [&](const StreamKey& key) { return key.covers(batch + at); });
        if (wanted) {
            std::copy(batch + at, batch + at + length, out + fill);
            fill += length;
        }
        at += length;
    }
    return fill;
}

// Counts clients, not keys: one client with five subscriptions adds one.
size_t aServerClients::subscriberCount() const
{
    return size_t(std::count_if(clients_.begin(), clients_.end(), [](const auto& entry) {
        return !entry.second.subscriptions.empty();
    }));
}
