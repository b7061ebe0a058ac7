// Link life cycle: the stored spec and configuration, engine link creation (one at a time
// per module), discovery with its fallback, and the wait for a new link to run; and the
// request-reply exchange the slot and factory transfers share.
#include "internal/LinkImpl.h"
#include "internal/StreamDispatch.h"

#include "aTime.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <tuple>

namespace Veltrane {
namespace Kestrelon {

namespace {

// Engine link creation takes turns per module across all Links of the process, so that two
// Links to the same module agree on one shared engine link, while links to different
// modules are made at the same time (a USB link's start takes about a second, and a rack's
// modules are connected at once). A module is its link kind and serial number; links
// through a link server take one turn between them, as their key is the server.
class CreationTurns {
public:
    using Key = std::tuple<uint32_t, uint32_t>;
    // False when the module's turn did not come within kTurnWait (a creation that hangs).
    bool take(const Key& key)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        const bool free = m_condition.wait_for(hold, kTurnWait, [&] { return !m_busy.count(key); });
        if (free) m_busy.insert(key);
        return free;
    }
    void give(const Key& key)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_busy.erase(key);
        }
        m_condition.notify_all();
    }

private:
    static constexpr std::chrono::seconds kTurnWait{60};
    std::mutex m_lock;
    std::condition_variable m_condition;
    std::set<Key> m_busy; // guarded by m_lock
};

CreationTurns& sCreationTurns()
{
    static CreationTurns* turns = new CreationTurns; // never destroyed: threads may outlive exit
    return *turns;
}

struct CreationTurn {
    explicit CreationTurn(CreationTurns::Key key) : key(key), had(sCreationTurns().take(key)) {}
    ~CreationTurn()
    {
        if (had) sCreationTurns().give(key);
    }
    const CreationTurns::Key key;
    const bool had;
};

constexpr uint32_t kConnectTries = 200; // 10 ms apart: 2 s for a new link to come up
constexpr uint64_t kStatusPollMs = 10;

// Link types opened on the device itself, as opposed to a client of a link server. connectHelper
// puts a server only in front of these.
bool sIsDirect(uint32_t type)
{
    return type == USB || type == TCPIP || type == SERIAL;
}

// What connect answers for a direct link that could not be made: the reasons a person can act
// on pass through, every other one stays aErrConnection as before.
aErr sConnectFailure(aErr why)
{
    switch (why) {
    case aErrPermission:
    case aErrBusy:
    case aErrTimeout:
        return why;
    default:
        return aErrConnection;
    }
}

// Gives null when either the impl or the copy of its name cannot be allocated, so constructing a
// Link does not throw for lack of memory here. Later calls must therefore test m_impl; most answer
// aErrMemory.
std::unique_ptr<Link::impl> sMakeImpl(Link* owner, const std::string& name)
{
    std::unique_ptr<Link::impl> d(new (std::nothrow) Link::impl(owner));
    if (d) {
        try {
            d->name = name.substr(0, kLinkNameMax);
        } catch (...) {
            d.reset();
        }
    }
    return d;
}

} // namespace

aLinkRef Link::impl::connectedLink() const
{
    // The id is read once, so the status tested belongs to the id returned even if linkId changes
    // meanwhile.
    const aLinkRef id = linkId.load();
    if (id == 0 || aLink_GetStatus(id) != kLinkStatusRunning) return 0;
    return id;
}

aErr Link::impl::exchangeLink(uint8_t module, aLinkRef* id) const
{
    *id = connectedLink();
    if (*id == 0) return aErrConnection;
    if (!ueiIsModuleAddress(module)) return aErrPacket;
    return aErrNone;
}

aErr linkExchange(aLinkRef id, uint8_t module, const uint8_t* data, uint8_t length,
                  aPacketFilter filter, void* reference, uint64_t timeoutMs, PacketPtr* reply)
{
    reply->reset();
    aLink_DrainPackets(id, filter, reference);
    PacketPtr request(aPacket_CreateWithData(module, length, data));
    if (!request) return aErrResource;
    const aErr e = aLink_PutPacket(id, request.get());
    if (e != aErrNone) return e;
    reply->reset(aLink_AwaitFirst(id, filter, reference, timeoutMs));
    return *reply ? aErrNone : aErrTimeout;
}

Link::Link(const std::string& name) : m_impl(sMakeImpl(this, name)) {}

Link::Link(const linkSpec& spec, const std::string& name) : m_impl(sMakeImpl(this, name))
{
    if (m_impl) {
        m_impl->spec = spec;
        m_impl->hasSpec = true;
    }
}

Link::~Link()
{
    disconnect();
    if (m_impl) m_impl->destroyPacketLog();
}

std::string Link::getName() const
{
    return m_impl ? m_impl->name : std::string();
}

aErr Link::setLinkSpecifier(const linkSpec& spec)
{
    if (!m_impl) return aErrMemory;
    // Refused only while the link runs. A new spec has no effect until the next connectHelper
    // reads it.
    if (isConnected()) return aErrBusy;
    m_impl->spec = spec;
    m_impl->hasSpec = true;
    return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const
{
    if (!spec) return aErrParam;
    if (!m_impl) return aErrMemory;
    if (!m_impl->hasSpec) return aErrNotFound;
    *spec = m_impl->spec;
    return aErrNone;
}

aErr Link::getConfig(NodaraConfig* config) const
{
    if (!config) return aErrParam;
    if (!m_impl) return aErrMemory;
    *config = m_impl->config;
    return aErrNone;
}

aErr Link::setConfig(const NodaraConfig& config)
{
    if (!m_impl) return aErrMemory;
    if (isConnected()) return aErrMode;
    m_impl->config = config;
    return aErrNone;
}

aErr Link::connect()
{
    if (!m_impl) return aErrMemory;
    // Tests for a stored id, not for a running link: one that is still starting also refuses a
    // second connect until disconnect() clears it.
    if (m_impl->linkId.load() != 0) return aErrConnection;
    return connectHelper();
}

aErr Link::connectThroughLinkModule(const Link* other)
{
    if (!m_impl) return aErrMemory;
    if (!other || !other->m_impl || other->m_impl->linkId.load() == 0) return aErrInitialization;
    if (m_impl->linkId.load() != 0) return aErrConnection;
    // The creation below finds other's entry and adds a use to it (a networked spec names
    // it by this identifier).
    m_impl->linkId.store(other->m_impl->linkId.load());
    return connectHelper();
}

aErr Link::connectHelper()
{
    impl& d = *m_impl;
    const aLinkRef current = d.linkId.exchange(0);
    if (!d.hasSpec) return aErrConfiguration;
    const linkSpec& s = d.spec;
    aLinkRef made = 0;
    aErr why = aErrConnection;
    {
        const CreationTurn turn(sIsDirect(s.type) ? CreationTurns::Key{s.type, s.serial_num}
                                                  : CreationTurns::Key{0, 0});
        if (!turn.had) return aErrBusy;
        switch (s.type) {
        case USB: {
            // The port path discovery wrote tells apart modules sharing a serial number.
            char port[LINKSPEC_PORT_NAME_SIZE + 1] = {};
            std::copy(s.port_name, s.port_name + LINKSPEC_PORT_NAME_SIZE, port);
            made = aLink_CreateUSBAt(s.serial_num, port, &why);
            break;
        }
        case TCPIP:
            made = aLink_CreateTCPIP(s.serial_num, s.ip_address, uint16_t(s.ip_port), &why);
            break;
        case SERIAL: {
            char port[LINKSPEC_PORT_NAME_SIZE + 1] = {};
            std::copy(s.port_name, s.port_name + LINKSPEC_PORT_NAME_SIZE, port);
            made = aLink_CreateSerial(s.serial_num, port, s.baud_rate, &why);
            break;
        }
        default:
            if (!isNODARA(s.type)) return aErrMode;
            if (!d.config.enabled) return aErrConfiguration;
            made = aLink_CreateClient(s.ip_address, uint16_t(s.ip_port), current);
            break;
        }
        if (made != 0 && sIsDirect(s.type) && d.config.enabled) {
            // Share the direct link through a link server; the client link replaces it.
            const aLinkRef client = aLink_CreateServer(
                made, &d.config.assignedPort, &d.config.networkInterface, d.config.localOnly);
            if (client == 0) aLink_Destroy(&made);
            made = client;
            why = aErrConnection;
        }
    }
    if (made == 0) return sIsDirect(s.type) ? sConnectFailure(why) : aErrConnection;
    d.linkId.store(made);
    return waitForLink(kConnectTries);
}

aErr Link::waitForLink(uint32_t tries)
{
    if (!m_impl) return aErrMemory;
    const aLinkRef id = m_impl->linkId.load();
    if (id == 0) return aErrConnection;
    // The same overall bound as tries looks kStatusPollMs apart, but woken by each change.
    const uint64_t deadline = aTime_GetMSTicks() + uint64_t(tries) * kStatusPollMs;
    uint32_t status = aLink_GetStatus(id);
    for (;;) {
        switch (status) {
        case kLinkStatusRunning:
            return aErrNone;
        case kLinkStatusStopped:
        case kLinkStatusStarting:
        case kLinkStatusSyncing: {
            const uint64_t now = aTime_GetMSTicks();
            if (now >= deadline) return aErrConnection;
            aLink_AwaitStatusChange(id, status, deadline - now);
            status = aLink_GetStatus(id);
            break;
        }
        case kLinkStatusStopping:
            return aErrBusy;
        case kLinkStatusNoStream:
        case kLinkStatusIOError:
        case kLinkStatusError:
            return aErrConnection;
        default:
            return aErrDuplicate;
        }
    }
}

// Expects m_impl to be set; discoverAndConnect checks it. A serial number of 0 means a search by
// model instead of for one module.
aErr Link::discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model)
{
    const uint32_t iface = m_impl->config.networkInterface;
    linkSpec found{};
    bool have = false;
    if (serialNumber != 0) {
        linkSpec* spec = aDiscovery_FindModule(type, serialNumber, iface);
        if (spec) {
            found = *spec;
            have = true;
            // The returned spec belongs to this caller and is freed once copied.
            aLinkSpec_Destroy(&spec);
        }
    } else {
        // The record goes to the callback holding the wanted type and model, and afterwards serves
        // as the spec to connect with.
        found.type = type;
        found.model = model;
        have = aDiscovery_EnumerateModules(type, cbModelCallback, &found, iface) > 0;
    }
    if (!have) return aErrNotFound;
    const aErr e = setLinkSpecifier(found);
    // On a running link this ends the call with aErrBusy, which is not among the results that are
    // retried.
    if (e != aErrNone) return e;
    return connect();
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model)
{
    if (!m_impl) return aErrMemory;
    const aErr first = discoveryAndConnectHelper(type, serialNumber, model);
    // _fallbackHelper: one more try with the other kind of link.
    // A device that may not be opened, is held elsewhere or does not answer on one kind of
    // link may still be reached by the other (a link server of the program that holds it).
    const bool retryable = first == aErrNotFound || first == aErrInitialization ||
                           first == aErrConnection || first == aErrPermission ||
                           first == aErrBusy || first == aErrTimeout;
    const bool switchable = type == USB || type == TCPIP || isNODARA(type);
    if (!retryable || !switchable || !m_impl->config.fallback) return first;
    const linkType other = isNODARA(type) ? linkType(USB) : linkType(NODARA);
    return discoveryAndConnectHelper(other, serialNumber, model);
}

bool Link::isConnected() const
{
    return m_impl && m_impl->connectedLink() != 0;
}

uint32_t Link::getStatus() const
{
    const aLinkRef id = m_impl ? m_impl->linkId.load() : 0;
    // Without a link the status reads as an error, so callers need no separate case.
    return id == 0 ? uint32_t(kLinkStatusError) : aLink_GetStatus(id);
}

aErr Link::disconnect()
{
    if (!m_impl) return aErrNone;
    {
        // The log pump reads this engine link: it stops (joined) before the link goes.
        std::lock_guard<std::mutex> log(m_impl->logMutex);
        m_impl->stopPacketLog();
    }
    {
        std::lock_guard<std::mutex> control(m_impl->controlMutex);
        m_impl->stopDelivery();
    }
    m_impl->joinRetiredWorkers();
    aLinkRef id = m_impl->linkId.exchange(0);
    if (id != 0) aLink_Destroy(&id);
    return aErrNone;
}

aErr Link::reset()
{
    if (!m_impl) return aErrNone;
    const aLinkRef id = m_impl->linkId.load();
    if (id == 0) return aErrNone;
    const aErr result = aLink_Reset(id);
    // The engine's reset leaves the link without a filter and without its packet log;
    // stream delivery and a running packet log go on.
    streamDispatchReinstall(id);
    std::lock_guard<std::mutex> log(m_impl->logMutex);
    if (m_impl->logRunning && m_impl->loggerLink == id) aLink_PacketDebug_Enable(id);
    return result;
}

aErr Link::enablePooledPackets(bool enable)
{
    if (!m_impl) return aErrMemory;
    const aLinkRef id = m_impl->linkId.load();
    if (id == 0) return aErrConnection;
    return aLink_EnablePooledPackets(id, enable);
}

} // namespace Kestrelon
} // namespace Veltrane
