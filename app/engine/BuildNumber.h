// Build numbers as the server, the store and the settings write them.
#ifndef UPDATER_BUILDNUMBER_H
#define UPDATER_BUILDNUMBER_H

#include <cstdint>
#include <string>

// Unsigned decimal conversion: one or more digits, the value in 32 bits, then nothing but
// blanks (a server line may end in "\r"). value is written only on success.
bool _to_build(const std::string& text, uint32_t& value);

// The build a stored setting names: its value is a build number or "N.bird"; anything else
// (a file path, "42-test.bird", "") names no build and gives 0.
uint32_t storedBuild(const std::string& value);

#endif
