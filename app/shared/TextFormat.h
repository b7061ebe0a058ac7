// Small text forms shared by the store, the settings, the server client, the device list and
// the update.
#ifndef UPDATER_TEXT_FORMAT_H
#define UPDATER_TEXT_FORMAT_H

#include "aError.h"

#include <cstdint>
#include <cstdarg>
#include <string>

// A serial number as the store and the server write it: "%08X".
std::string SerialNumberText(uint32_t serialNumber);

// A message formatted as the display shows it: cut at 2047 characters.
std::string MessageText(const char* format, va_list args);

// The system's text for an errno value, as strerror gives it, from any thread.
std::string ErrnoText(int error);

// Local time as ctime gives it, without the final line feed; "" when it cannot be read.
std::string CurrentTimeText();

// Why a device that was found could not be connected, as a sentence without the code, for the
// device list and the update: aErrPermission: no permission (with the hint to install the udev
// rules); aErrTimeout: the device does not respond; every other code: the device is in use.
// Never NULL.
const char* ConnectFailureText(aErr error);

#endif
