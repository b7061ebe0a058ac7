// Bringing a link's byte stream into step: bursts of sync queries, and the state machine
// that recognises two back-to-back replies (module address, length 0).
#include "aLinkManagerInternal.h"

aPacket* aLink_MakeSyncQuery(void)
{
    static const uint8_t kNone = 0;
    return aPacket_CreateWithData(aLINK_SYNC_ADDRESS, 0, &kNone);
}

aPacket* aLink_MakeForceRoute(uint8_t value)
{
    return aPacket_CreateWithData(aLINK_FORCE_ROUTE_ADDRESS, 1, &value);
}

void aLink_StartSyncInternal(aLinkRecord* link)
{
    if (link->status != kLinkStatusSyncing) aLink_SetStatusInternal(link, kLinkStatusSyncing);
    link->syncState = kSyncStateStart;
    aPacket_Reset(link->assembler);
    aPacket* query = aLink_MakeSyncQuery();
    if (!query) return;
    int queued = 0;
    for (int i = 0; i < aLINK_SYNC_BURST; ++i)
        if (aLink_QueueInternal(link, link->outbound, query) == aErrNone) ++queued;
    aPacket_Destroy(&query);
    if (queued == aLINK_SYNC_BURST) link->syncState = kSyncStateByte1;
}

void aLink_SyncByteInternal(aLinkRecord* link, uint8_t byte)
{
    switch (link->syncState) {
    case kSyncStateByte1:
        if (byte != 0 && (byte & 1) == 0) {
            link->syncByte = byte;
            link->syncState = kSyncStateByte2;
        } else {
            aLink_StartSyncInternal(link);
        }
        break;
    case kSyncStateByte2:
        link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
        break;
    case kSyncStateByte3:
        link->syncState = byte == link->syncByte ? kSyncStateByte4 : kSyncStateStart;
        break;
    case kSyncStateByte4:
        if (byte == 0) {
            link->syncState = kSyncStateInStep;
            aLink_SetStatusInternal(link, kLinkStatusRunning);
        } else {
            link->syncState = kSyncStateStart;
        }
        break;
    default: // kSyncStateStart, in step, or anything else
        aLink_StartSyncInternal(link);
        break;
    }
}
