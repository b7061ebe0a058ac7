// The lock around czmq's process-wide beacon interface setting, and its saved copy.
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <string.h>

#include <mutex>
#include <string>

namespace {

std::mutex _interfaceLock;

// Reserved before first use, so that saving a setting of ordinary length does not allocate.
std::string& sBackup()
{
    static std::string backup = [] {
        std::string text;
        text.reserve(zBEACON_INTERFACE_BACKUP_RESERVE);
        return text;
    }();
    return backup;
}

bool sIsValidText(const char* text)
{
    if (!text) return false;
    if (text[0] == '\0' || strcmp(text, "*") == 0) return true;
    in_addr address;
    return inet_pton(AF_INET, text, &address) == 1;
}

} // namespace

bool zBeaconInterface_setAndLock(const char* text)
{
    if (!sIsValidText(text)) return false;
    _interfaceLock.lock();
    zsys_set_interface(text);
    return true;
}

void zBeaconInterface_unlock(void)
{
    _interfaceLock.unlock();
}

bool zBeaconInterface_backupSetAndLock(const char* text)
{
    if (!sIsValidText(text)) return false;
    _interfaceLock.lock();
    const char* now = zsys_interface();
    sBackup() = now ? now : "";
    zsys_set_interface(text);
    return true;
}

void zBeaconInterface_restoreAndUnlock(void)
{
    zsys_set_interface(sBackup().c_str());
    _interfaceLock.unlock();
}

const char* zBeaconInterface_get(void)
{
    return zsys_interface();
}

const char* zBeaconInterface_getAndLock(void)
{
    _interfaceLock.lock();
    return zsys_interface();
}

const char* zBeaconInterface_getBackup(void)
{
    return sBackup().c_str();
}

const char* zBeaconInterface_getBackupAndLock(void)
{
    _interfaceLock.lock();
    return sBackup().c_str();
}
