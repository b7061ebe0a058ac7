// The discovery end of a link server, run as a czmq actor. Its only state shared with other
// threads is the advertised spec, behind a mutex; the pipe carries "$TERM" and a nudge that
// the spec changed.
#include "aDiscoveryResponder.h"

#include "aCheck.h"

#include "aMulticast.h"
#include "aTime.h"
#include "discover_nodara.h"
#include "zActorStop.h"
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <errno.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

namespace {

constexpr uint32_t kModelMask = 0xFF;
constexpr int kIdleWaitMs = 1000;      // the longest a task waits before looking again
constexpr int kConfigureWaitMs = 2000; // the beacon answers its configuration at once
constexpr int kBeaconStopMs = 2000;    // and ends within one of its own waits
constexpr int kTaskStopMs = 5000;      // the task ends after its beacon
constexpr int kCommandSendMs = 250;
constexpr size_t kRequestBufferSize = aDISCOVERY_LOOPBACK_MAGIC_SIZE + 1; // longer: refused

// What the task shares with the caller's threads. Both hold a reference, so that a task that
// outlives a bounded stop still finds it.
struct ResponderState {
    // Fixed before the task starts.
    bool beacon = false;
    char interfaceText[INET_ADDRSTRLEN] = {};
    // Written by the task before it reports ready.
    std::atomic<bool> ready{false};
    std::atomic<uint32_t> hostAddress{0};
    // The advertised spec and its change count.
    std::mutex lock;
    linkSpec spec = {};
    uint32_t generation = 0;
};

using StateRef = std::shared_ptr<ResponderState>;

// The advertised spec and its change count, read under the lock.
linkSpec sSnapshot(ResponderState& state, uint32_t* generation)
{
    std::lock_guard<std::mutex> hold(state.lock);
    if (generation) *generation = state.generation;
    return state.spec;
}

bool sAnswers(const linkSpec& spec)
{
    return (spec.model & kModelMask) != 0;
}

// Reads one command from the pipe; true when it is the order to end.
bool sIsTerm(zsock_t* pipe)
{
    char* command = zstr_recv(pipe);
    const bool term = command && strcmp(command, "$TERM") == 0;
    zstr_free(&command);
    return term;
}

// Without work to do, a task still ends only when told to.
void sAwaitTerm(zsock_t* pipe)
{
    for (;;) {
        char* command = zstr_recv(pipe);
        if (!command && errno == EINTR) continue;
        const bool end = !command || strcmp(command, "$TERM") == 0;
        zstr_free(&command);
        if (end) return;
    }
}

// After a wait that returned no reader: false when the context is going away (a signal or
// the time-out only mean looking again).
bool sWaitGoesOn(zpoller_t* poller)
{
    return zpoller_expired(poller) || !zpoller_terminated(poller) || errno == EINTR;
}

uint64_t sElapsed(uint64_t since)
{
    return aTime_GetMSTicks() - since;
}

// Loopback mode ---------------------------------------------------------------

// Takes the first free request port of the block and a sender to its reply port. Both NULL
// when every port is taken.
void sClaimOffset(aMulticast** receiver, aMulticast** sender)
{
    const uint32_t loopback = htonl(aDISCOVERY_LOOPBACK_ADDRESS);
    in_addr group;
    inet_pton(AF_INET, aDISCOVERY_LOOPBACK_GROUP, &group);
    for (int attempt = 0; attempt < aDISCOVERY_LOOPBACK_OFFSETS; ++attempt) {
        uint16_t offset = 0;
        for (; offset < aDISCOVERY_LOOPBACK_OFFSETS; ++offset) {
            *receiver = aMulticast_Create(
                loopback, group.s_addr, uint16_t(aDISCOVERY_LOOPBACK_REQUEST_PORT + offset), false);
            if (*receiver) break;
        }
        if (!*receiver) return;
        *sender = aMulticast_Create(loopback, group.s_addr,
                                    uint16_t(aDISCOVERY_LOOPBACK_REPLY_PORT + offset), true);
        if (*sender) return;
        aMulticast_Destroy(receiver);
    }
}

bool sIsRequest(const uint8_t* data, int length)
{
    return length == aDISCOVERY_LOOPBACK_MAGIC_SIZE &&
           (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
            uint32_t(data[3]) << 24) == aDISCOVERY_LOOPBACK_MAGIC;
}

// Answers each request on the claimed port with the spec until told to end. Without a port
// it only waits for that order.
void sLoopbackTask(zsock_t* pipe, ResponderState& state)
{
    aMulticast* receiver = nullptr;
    aMulticast* sender = nullptr;
    sClaimOffset(&receiver, &sender);
    state.hostAddress = htonl(aDISCOVERY_LOOPBACK_ADDRESS);
    state.ready = true;
    zsock_signal(pipe, 0);

    int requests = aMulticast_Descriptor(receiver);
    zpoller_t* poller = zpoller_new(pipe, NULL);
    if (poller && receiver) zpoller_add(poller, &requests);
    if (poller) zpoller_set_nonstop(poller, true);
    for (bool running = poller != nullptr; running;) {
        void* which = zpoller_wait(poller, kIdleWaitMs);
        if (which == pipe) {
            running = !sIsTerm(pipe);
        } else if (which == &requests) {
            uint8_t request[kRequestBufferSize];
            const int n = aMulticast_Receive(receiver, request, sizeof request);
            const linkSpec spec = sSnapshot(state, nullptr);
            if (sIsRequest(request, n) && sAnswers(spec))
                aMulticast_Send(sender, &spec, sizeof spec);
        } else {
            running = sWaitGoesOn(poller);
        }
    }
    if (poller) {
        zpoller_destroy(&poller);
    } else {
        sAwaitTerm(pipe);
    }
    if (receiver) aMulticast_Destroy(&receiver);
    if (sender) aMulticast_Destroy(&sender);
}

// Beacon mode -----------------------------------------------------------------

// A beacon configured on the responder's interface, whose address becomes the host address;
// NULL when czmq has no such interface. The process-wide interface setting is changed, and
// left, under the lock, which is held until the beacon has read it.
zactor_t* sStartBeacon(ResponderState& state)
{
    if (!zBeaconInterface_setAndLock(state.interfaceText)) return nullptr;
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    char* hostname = nullptr;
    if (beacon) {
        zsock_set_sndtimeo(beacon, kCommandSendMs);
        zsock_set_rcvtimeo(beacon, kConfigureWaitMs);
        if (zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT) == 0)
            hostname = zstr_recv(beacon);
    }
    zBeaconInterface_unlock();
    in_addr host;
    const bool named = hostname && inet_pton(AF_INET, hostname, &host) == 1;
    zstr_free(&hostname);
    if (!named) {
        if (beacon) zActor_destroyWithin(&beacon, kBeaconStopMs);
        return nullptr;
    }
    state.hostAddress = host.s_addr;
    return beacon;
}

bool sIsDiscoveryBeacon(zmsg_t* message)
{
    zframe_t* payload = zmsg_size(message) == 2 ? zmsg_last(message) : nullptr;
    return payload && zframe_size(payload) >= aDISCOVERY_BEACON_TEXT_SIZE &&
           memcmp(zframe_data(payload), aDISCOVERY_BEACON_TEXT, aDISCOVERY_BEACON_TEXT_SIZE) == 0;
}

// Publishing after a discovery beacon, for aDISCOVERY_BEACON_PUBLISH_MS.
struct Publishing {
    bool on = false;
    uint64_t began = 0;
    uint32_t generation = 0; // of the spec being published
};

void sPublish(zactor_t* beacon, const linkSpec& spec)
{
    zsock_send(beacon, "sbi", "PUBLISH", &spec, sizeof spec, aDISCOVERY_BEACON_INTERVAL_MS);
}

void sSilence(zactor_t* beacon, Publishing* publishing)
{
    zstr_sendx(beacon, "SILENCE", NULL);
    publishing->on = false;
}

// While publishing: follows a spec that changed, and stops when the time is over.
void sCheckPublishing(zactor_t* beacon, ResponderState& state, Publishing* publishing)
{
    if (!publishing->on) return;
    uint32_t generation = 0;
    const linkSpec spec = sSnapshot(state, &generation);
    if (generation != publishing->generation) {
        publishing->generation = generation;
        if (!sAnswers(spec)) {
            sSilence(beacon, publishing);
            return;
        }
        sPublish(beacon, spec);
    }
    if (sElapsed(publishing->began) > aDISCOVERY_BEACON_PUBLISH_MS) sSilence(beacon, publishing);
}

// Listens for discovery beacons and publishes the spec for a while after each one heard
// while not publishing, until told to end.
void sBeaconTask(zsock_t* pipe, ResponderState& state)
{
    zactor_t* beacon = sStartBeacon(state);
    state.ready = beacon != nullptr;
    zsock_signal(pipe, 0);
    if (!beacon) {
        sAwaitTerm(pipe);
        return;
    }

    zsock_send(beacon, "sb", "SUBSCRIBE", aDISCOVERY_BEACON_TEXT,
               size_t(aDISCOVERY_BEACON_TEXT_SIZE));
    zsock_set_rcvtimeo(beacon, aDISCOVERY_BEACON_INTERVAL_MS);
    zpoller_t* poller = zpoller_new(pipe, beacon, NULL);
    if (poller) zpoller_set_nonstop(poller, true);
    Publishing publishing;
    for (bool running = poller != nullptr; running;) {
        // Wake in time to end publishing just after its time is over.
        int wait = kIdleWaitMs;
        if (publishing.on) {
            const uint64_t elapsed = sElapsed(publishing.began);
            const uint64_t left = elapsed > aDISCOVERY_BEACON_PUBLISH_MS
                                      ? 1
                                      : aDISCOVERY_BEACON_PUBLISH_MS + 1 - elapsed;
            if (left < uint64_t(wait)) wait = int(left);
        }
        void* which = zpoller_wait(poller, wait);
        if (which == pipe) {
            running = !sIsTerm(pipe);
        } else if (which == beacon) {
            zmsg_t* message = zmsg_recv(beacon);
            if (message && !publishing.on && sIsDiscoveryBeacon(message)) {
                const linkSpec spec = sSnapshot(state, &publishing.generation);
                if (sAnswers(spec)) {
                    sPublish(beacon, spec);
                    publishing.on = true;
                    publishing.began = aTime_GetMSTicks();
                }
            }
            zmsg_destroy(&message);
        } else {
            running = sWaitGoesOn(poller);
        }
        sCheckPublishing(beacon, state, &publishing);
    }
    if (poller) {
        zpoller_destroy(&poller);
    } else {
        sAwaitTerm(pipe);
    }
    if (publishing.on) sSilence(beacon, &publishing);
    zActor_destroyWithin(&beacon, kBeaconStopMs);
}

// The actor: owns a reference to the shared state, handed over by Create.
void sResponderTask(zsock_t* pipe, void* args)
{
    std::unique_ptr<StateRef> owned(static_cast<StateRef*>(args));
    ResponderState& state = **owned;
    if (state.beacon)
        sBeaconTask(pipe, state);
    else
        sLoopbackTask(pipe, state);
}

} // namespace

struct aDiscoveryResponder {
    uint32_t check = 0;
    bool beacon = false;
    StateRef state;
    zactor_t* task = nullptr;
    std::mutex pipeLock; // SetSpec may be called from any thread; the pipe is one socket
};

namespace {

bool sIsValid(const aDiscoveryResponder* responder)
{
    return responder && responder->check == aDISCOVERY_RESPONDER_CHECK;
}

// Beacon mode on an interface of the host unless local-only or the host has none.
void sChooseMode(ResponderState& state, uint32_t networkInterface, bool localOnly)
{
    if (localOnly) return;
    uint32_t interfaces[aDISCOVERY_INTERFACE_MAX];
    if (aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_INTERFACE_MAX) <= 0) return;
    if (networkInterface == 0 || networkInterface == htonl(aDISCOVERY_LOOPBACK_ADDRESS))
        networkInterface = interfaces[0];
    state.beacon = true;
    aDiscovery_ConvertIPv4Interface(networkInterface, state.interfaceText,
                                    sizeof state.interfaceText);
}

} // namespace

aDiscoveryResponder* aDiscoveryResponder_Create(uint32_t networkInterface, bool localOnly,
                                                uint32_t* hostAddress)
{
    if (!hostAddress) return nullptr;
    *hostAddress = 0;
    std::unique_ptr<aDiscoveryResponder> responder(new (std::nothrow) aDiscoveryResponder);
    if (!responder) return nullptr;
    try {
        responder->state = std::make_shared<ResponderState>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    ResponderState& state = *responder->state;
    sChooseMode(state, networkInterface, localOnly);
    StateRef* handOver = new (std::nothrow) StateRef(responder->state);
    if (!handOver) return nullptr;
    responder->task = zactor_new(sResponderTask, handOver);
    if (!responder->task) {
        delete handOver;
        return nullptr;
    }
    if (!state.ready) {
        zActor_destroyWithin(&responder->task, kTaskStopMs);
        return nullptr;
    }
    zsock_set_sndtimeo(responder->task, kCommandSendMs);
    responder->check = aDISCOVERY_RESPONDER_CHECK;
    responder->beacon = state.beacon;
    *hostAddress = state.hostAddress;
    return responder.release();
}

aErr aDiscoveryResponder_SetSpec(aDiscoveryResponder* responder, const linkSpec* spec)
{
    if (!sIsValid(responder) || !spec) return aErrParam;
    std::lock_guard<std::mutex> pipe(responder->pipeLock);
    {
        std::lock_guard<std::mutex> hold(responder->state->lock);
        responder->state->spec = *spec;
        ++responder->state->generation;
    }
    // The loopback task reads the spec when asked; a beacon may be publishing the old one.
    if (responder->beacon) zstr_send(responder->task, "SPEC");
    return aErrNone;
}

bool aDiscoveryResponder_IsBeacon(const aDiscoveryResponder* responder)
{
    return sIsValid(responder) && responder->beacon;
}

aErr aDiscoveryResponder_Destroy(aDiscoveryResponder** responder)
{
    if (!responder || !sIsValid(*responder)) return aErrParam;
    aDiscoveryResponder* record = *responder;
    {
        std::lock_guard<std::mutex> pipe(record->pipeLock);
        zActor_destroyWithin(&record->task, kTaskStopMs);
    }
    record->check = aCHECK_DEAD;
    delete record;
    *responder = nullptr;
    return aErrNone;
}
