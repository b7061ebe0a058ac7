// Firmware fixtures for tests, made at test time by the lab's firmware-file maker.
#ifndef TESTS_BIRDFIXTURES_H
#define TESTS_BIRDFIXTURES_H

#include <string>
#include <vector>

namespace testsupport {

// Runs the maker with these arguments. False (and a test failure carrying the maker's
// error output) when it does not succeed.
bool makeBird(const std::vector<std::string>& args);

// Writes a JSON description (an object with "output", or a list of them) to jsonPath and
// runs the maker on it, so many fixtures cost one interpreter start.
bool makeBirdsFromJson(const std::string& jsonPath, const std::string& json);

} // namespace testsupport

#endif
