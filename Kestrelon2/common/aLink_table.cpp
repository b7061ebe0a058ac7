// The process-wide link table: a list of entries, newest first, and identifiers that are
// never reused. One mutex, created once before first use, guards the list and the use
// counts; holds pin a record so that it outlives every call still using it.
#include "aLinkManagerInternal.h"

#include "aTime.h"

#include <stdlib.h>

#include <mutex>

namespace {

constexpr uint64_t kUnpinWaitMs = aLINK_QUIESCE_WAIT_MS;
constexpr uint64_t kUnpinPollMs = 1;

aMutexHandle sTableMutex = nullptr;
std::once_flag sTableOnce;
aLinkEntry* sHead = nullptr;
aLinkRef sNextIdentifier = 1;

// With the lock held: the published entry of kind and key0, or NULL.
aLinkEntry* sFindByKeyLocked(linkType kind, uint32_t key0)
{
    for (aLinkEntry* e = sHead; e; e = e->next)
        if (e->published && e->kind == kind && e->key0 == key0) return e;
    return nullptr;
}

void sUnlinkLocked(aLinkEntry* entry)
{
    for (aLinkEntry** p = &sHead; *p; p = &(*p)->next) {
        if (*p == entry) {
            *p = entry->next;
            return;
        }
    }
}

} // namespace

aErr aLinkTable_Lock(void)
{
    std::call_once(sTableOnce, [] { sTableMutex = aMutex_Create(aLINK_TABLE_MUTEX_NAME); });
    if (!sTableMutex) return aErrResource;
    return aMutex_Lock(sTableMutex);
}

void aLinkTable_Unlock(void)
{
    if (sTableMutex) aMutex_Unlock(sTableMutex);
}

aLinkEntry* aLinkTable_FindLocked(aLinkRef identifier)
{
    if (identifier == 0) return nullptr;
    for (aLinkEntry* e = sHead; e; e = e->next)
        if (e->identifier == identifier) return e;
    return nullptr;
}

aLinkRef aLinkTable_Add(linkType kind, uint32_t key0, uint32_t key1, uint32_t key2,
                        aLinkStreamMaker makeStream)
{
    aLinkEntry* e = static_cast<aLinkEntry*>(calloc(1, sizeof(aLinkEntry)));
    if (!e) return 0;
    e->kind = kind;
    e->key0 = key0;
    e->key1 = key1;
    e->key2 = key2;
    e->makeStream = makeStream;
    e->uses = 1;
    if (aLinkTable_Lock() != aErrNone) {
        free(e);
        return 0;
    }
    const aLinkRef identifier = e->identifier = sNextIdentifier++;
    e->next = sHead;
    sHead = e;
    aLinkTable_Unlock();
    return identifier;
}

bool aLinkTable_Publish(aLinkRef identifier)
{
    if (aLinkTable_Lock() != aErrNone) return false;
    aLinkEntry* e = aLinkTable_FindLocked(identifier);
    if (e) e->published = true;
    aLinkTable_Unlock();
    return e != nullptr;
}

aLinkRef aLinkTable_AddUseByKey(linkType kind, uint32_t key0, bool* refused)
{
    if (refused) *refused = false;
    if (aLinkTable_Lock() != aErrNone) return 0;
    aLinkEntry* e = sFindByKeyLocked(kind, key0);
    aLinkRef identifier = 0;
    if (e && e->server && refused) {
        *refused = true;
    } else if (e) {
        ++e->uses;
        identifier = e->identifier;
    }
    aLinkTable_Unlock();
    return identifier;
}

bool aLinkTable_AddUse(aLinkRef identifier)
{
    if (aLinkTable_Lock() != aErrNone) return false;
    aLinkEntry* e = aLinkTable_FindLocked(identifier);
    const bool found = e && e->published;
    if (found) ++e->uses;
    aLinkTable_Unlock();
    return found;
}

aErr aLinkTable_DropUse(aLinkRef identifier, aLinkEntry** removed)
{
    *removed = nullptr;
    if (aLinkTable_Lock() != aErrNone) return aErrResource;
    aLinkEntry* e = aLinkTable_FindLocked(identifier);
    if (!e) {
        aLinkTable_Unlock();
        return aErrParam;
    }
    if (--e->uses <= 0) {
        sUnlinkLocked(e);
        *removed = e;
    }
    aLinkTable_Unlock();
    return aErrNone;
}

bool aLinkTable_AwaitUnpinned(aLinkRecord* link)
{
    const uint64_t start = aTime_GetMSTicks();
    while (link->pins > 0) {
        if (aTime_GetMSTicks() - start >= kUnpinWaitMs) return false;
        aTime_MSSleep(kUnpinPollMs);
    }
    return true;
}

bool aLinkTable_SetServer(aLinkRef identifier, void* server, aLinkServerTeardown teardown)
{
    if (aLinkTable_Lock() != aErrNone) return false;
    aLinkEntry* e = aLinkTable_FindLocked(identifier);
    const bool set = e && !(server && e->server);
    if (set) {
        e->server = server;
        e->serverTeardown = server ? teardown : nullptr;
    }
    aLinkTable_Unlock();
    return set;
}

bool aLinkTable_SetPartner(aLinkRef identifier, aLinkRef partner)
{
    if (aLinkTable_Lock() != aErrNone) return false;
    aLinkEntry* e = aLinkTable_FindLocked(identifier);
    if (e) e->partner = partner;
    aLinkTable_Unlock();
    return e != nullptr;
}

aLinkHold::aLinkHold(aLinkRef identifier)
{
    if (aLinkTable_Lock() != aErrNone) {
        why_ = aErrResource;
        return;
    }
    const aLinkEntry* e = aLinkTable_FindLocked(identifier);
    if (!e) {
        why_ = aErrNotFound;
    } else if (!e->link || e->link->check != aLINK_CHECK) {
        why_ = aErrParam;
    } else {
        link_ = e->link;
        entry_ = e;
        inbound_ = link_->inbound;
        outbound_ = link_->outbound;
        ++link_->pins;
    }
    aLinkTable_Unlock();
}

aLinkHold::~aLinkHold()
{
    if (!link_) return;
    // The last hold on a record its destroy had to leave behind frees it. Nothing else of
    // the record is touched after the count: a destroy may free it from then on.
    if (--link_->pins == aLINK_ORPHANED) aLink_FreeOrphanInternal(link_);
}
