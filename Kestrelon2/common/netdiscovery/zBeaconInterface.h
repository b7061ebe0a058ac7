// The process-wide interface setting of czmq that a zbeacon reads when it is configured, and
// the lock that keeps two beacon users from changing it under each other: whoever sets it
// holds the lock until its beacon has been configured. czmq takes the setting as an interface
// name or an IPv4 address of its interface list; "" is the first interface of that list and
// "*" every interface.
#ifndef KESTRELON2_ZBEACONINTERFACE_H
#define KESTRELON2_ZBEACONINTERFACE_H

#include <stdbool.h>

#define zBEACON_INTERFACE_BACKUP_RESERVE 100 // characters reserved for the saved setting

// When text (may be NULL: refused) is dotted IPv4 text, "" or "*": takes the lock (waiting
// for it), sets the beacon interface to text and returns true. Otherwise returns false and
// takes no lock. Not re-entrant: the holder must not call a locking function again.
bool zBeaconInterface_setAndLock(const char* text);

// Releases the lock; the caller must hold it.
void zBeaconInterface_unlock(void);

// As zBeaconInterface_setAndLock, but saves the current setting first (once the lock is
// held), for zBeaconInterface_restoreAndUnlock.
bool zBeaconInterface_backupSetAndLock(const char* text);

// Puts back the setting saved by zBeaconInterface_backupSetAndLock and releases the lock;
// the caller must hold it.
void zBeaconInterface_restoreAndUnlock(void);

// The current setting. The text stays valid until the setting next changes: read it while
// holding the lock (zBeaconInterface_getAndLock) when another thread may change it.
const char* zBeaconInterface_get(void);
// Takes the lock, then returns the current setting; release with zBeaconInterface_unlock.
const char* zBeaconInterface_getAndLock(void);

// The setting saved by the last zBeaconInterface_backupSetAndLock ("" before any); valid
// until the next save.
const char* zBeaconInterface_getBackup(void);
// Takes the lock, then returns the saved setting; release with zBeaconInterface_unlock.
const char* zBeaconInterface_getBackupAndLock(void);

#endif
