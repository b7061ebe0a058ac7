// Small text forms shared by the store, the settings and the server client.
#ifndef UPDATER_TEXT_FORMAT_H
#define UPDATER_TEXT_FORMAT_H

#include <cstdint>
#include <string>

// A serial number as the store and the server write it: "%08X".
std::string SerialNumberText(uint32_t serialNumber);

// Local time as ctime gives it, without the final line feed; "" when it cannot be read.
std::string CurrentTimeText();

#endif
