// Build numbers as the server, the store and the settings write them.
#ifndef UPDATER_BUILDNUMBER_H
#define UPDATER_BUILDNUMBER_H

#include <cstdint>
#include <string>

// Unsigned decimal conversion: one or more digits, the value in 32 bits, then nothing but
// blanks (a server line may end in "\r"). value is written only on success.
bool _to_build(const std::string& text, uint32_t& value);

#endif
