// The process-wide link table: a list of entries, newest first, and identifiers that are
// never reused. One mutex, created once before first use, guards the list.
#include "aLinkManagerInternal.h"

#include <stdlib.h>

#include <mutex>

namespace {

aMutexHandle sTableMutex = nullptr;
std::once_flag sTableOnce;
aLinkEntry* sHead = nullptr;
aLinkRef sNextIdentifier = 1;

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

aLinkEntry* aLinkTable_FindByKeyLocked(linkType kind, uint32_t key0)
{
    for (aLinkEntry* e = sHead; e; e = e->next)
        if (e->kind == kind && e->key0 == key0) return e;
    return nullptr;
}

aLinkEntry* aLinkTable_Add(linkType kind, uint32_t key0, uint32_t key1, uint32_t key2)
{
    aLinkEntry* e = static_cast<aLinkEntry*>(calloc(1, sizeof(aLinkEntry)));
    if (!e) return nullptr;
    e->kind = kind;
    e->key0 = key0;
    e->key1 = key1;
    e->key2 = key2;
    if (aLinkTable_Lock() != aErrNone) {
        free(e);
        return nullptr;
    }
    e->identifier = sNextIdentifier++;
    e->next = sHead;
    sHead = e;
    aLinkTable_Unlock();
    return e;
}

bool aLinkTable_Remove(aLinkEntry* entry)
{
    if (aLinkTable_Lock() != aErrNone) return false;
    bool found = false;
    for (aLinkEntry** p = &sHead; *p; p = &(*p)->next) {
        if (*p == entry) {
            *p = entry->next;
            found = true;
            break;
        }
    }
    aLinkTable_Unlock();
    return found;
}

aLinkRecord* aLinkTable_Record(aLinkRef identifier)
{
    if (aLinkTable_Lock() != aErrNone) return nullptr;
    aLinkEntry* e = aLinkTable_FindLocked(identifier);
    aLinkRecord* link = (e && e->link && e->link->check == aLINK_CHECK) ? e->link : nullptr;
    aLinkTable_Unlock();
    return link;
}
