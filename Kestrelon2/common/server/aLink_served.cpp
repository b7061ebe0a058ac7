// The sharing of a device link through a link server: the server, a client link through
// it, and the module's address and model, which the server advertises in discovery. The
// link engine reaches the server only through the hooks handed over here (the client
// link's stream maker and the server's teardown).
#include "aLinkManagerInternal.h"
#include "aPacketPtr.h"

#include "aServer_ZeroMQ.h"
#include "aStream_ZeroMQClient.h"
#include "aTime.h"

#include <memory>

namespace {

constexpr int kQueryAttempts = 5;
constexpr uint64_t kQueryPauseMs = 10;
constexpr uint64_t kQueryReplyMs = 1000;
// Model query: system entity (command 3), get of option 8 (0x40 | 8), index 0 (0x20 | 0).
// The reply has 4 data bytes: 3, option, index, model.
constexpr uint8_t kModelQuery[] = {3, 0x48, 0x20};
constexpr uint8_t kModelReplySize = 4;
constexpr size_t kModelReplyCommand = 0;
constexpr size_t kModelReplyModel = 3;

// Sends query through link and awaits the next packet.
aErr sExchange(aLinkRef link, aPacketPtr query, aPacketPtr* reply)
{
    if (!query) return aErrMemory;
    const aErr e = aLink_PutPacket(link, query.get());
    if (e != aErrNone) return e;
    reply->reset(aLink_AwaitPacket(link, kQueryReplyMs));
    return *reply ? aErrNone : aErrTimeout;
}

// Asks the module, through the client link, for its address and model and hands them to
// the server. aErrTimeout: no reply; aErrIO: a reply of the wrong form.
aErr sQueryModule(aLinkRef client, aServer* server)
{
    aPacketPtr reply;
    aErr e = sExchange(client, aPacketPtr(aLink_MakeSyncQuery()), &reply);
    if (e != aErrNone) return e;
    if (reply->dataSize != 0 || reply->address == 0) return aErrIO;
    const uint8_t module = reply->address;
    aServer_SetModuleAddress(server, module);

    e = sExchange(client,
                  aPacketPtr(aPacket_CreateWithData(module, sizeof kModelQuery, kModelQuery)),
                  &reply);
    if (e != aErrNone) return e;
    if (reply->address != module || reply->dataSize != kModelReplySize ||
        reply->data[kModelReplyCommand] != kModelQuery[0])
        return aErrIO;
    aServer_SetModel(server, reply->data[kModelReplyModel]);
    return aErrNone;
}

// Takes the server off deviceLink's entry and destroys it.
void sDropServer(aLinkRef deviceLink, aServer** server)
{
    aLinkTable_SetServer(deviceLink, nullptr, nullptr);
    aServer_Destroy(server);
}

// The device link's destroy tears its server down through this hook.
void sTeardownServer(void* server)
{
    aServer* s = static_cast<aServer*>(server);
    aServer_Destroy(&s);
}

// The stream of a client link: key 0 is the server's address, key 1 its port (key 2 only
// tells client links apart).
aErr sMakeClientStream(uint32_t address, uint32_t port, uint32_t, aStreamRef* stream)
{
    return aStream_CreateClient(address, uint16_t(port), stream);
}

} // namespace

aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef existing)
{
    static uint32_t sClientSequence = 0;
    if (existing) return aLinkTable_AddUse(existing) ? existing : 0;
    if (aLinkTable_Lock() != aErrNone) return 0;
    const uint32_t sequence = sClientSequence++;
    aLinkTable_Unlock();
    aStreamRef stream = nullptr;
    if (sMakeClientStream(address, port, sequence, &stream) != aErrNone) return 0;
    return aLink_CreateOverInternal(NODARA, address, port, sequence, stream, false,
                                    sMakeClientStream);
}

aLinkRef aLink_CreateServer(aLinkRef deviceLink, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly)
{
    if (port) *port = 0;
    if (!port || !interfaceAddress || deviceLink == 0) return 0;
    aServer* server = aServer_Create(deviceLink, *interfaceAddress, localOnly);
    if (!server) return 0;
    if (!aLinkTable_SetServer(deviceLink, server, sTeardownServer)) {
        aServer_Destroy(&server);
        return 0;
    }
    uint16_t serverPort = 0;
    uint32_t address = 0;
    aLinkRef client = 0;
    if (aServer_Start(server) == aErrNone && aServer_GetPort(server, &serverPort) == aErrNone &&
        aServer_GetInterface(server, &address) == aErrNone)
        client = aLink_CreateClient(address, serverPort, 0);
    if (!client) {
        sDropServer(deviceLink, &server);
        return 0;
    }
    // From here the client link holds the caller's use of the device link.
    aLinkTable_SetPartner(client, deviceLink);
    aErr e = aErrTimeout;
    for (int attempt = 0; attempt < kQueryAttempts; ++attempt) {
        e = sQueryModule(client, server);
        if (e == aErrNone) break;
        aServer_FlushFIFO(server);
        aTime_MSSleep(kQueryPauseMs);
    }
    if (e != aErrNone) {
        // The caller keeps (and destroys) the device link.
        aLinkTable_SetPartner(client, 0);
        aLink_Destroy(&client);
        sDropServer(deviceLink, &server);
        return 0;
    }
    *port = serverPort;
    *interfaceAddress = address;
    return client;
}
