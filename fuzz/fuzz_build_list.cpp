// Build-list answers: line splitting, the status check, the list parser and the version
// ordering of the result.
#include "UpdateServerRequest.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto lines = UpdateServerRequest::SplitAnswerLines(body);
    if (!UpdateServerRequest::IsStatusOK(lines)) return 0;
    UpdateServerRequest::BuildMap builds;
    UpdateServerRequest::ParseBuildList(lines, builds);
    const auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    if (sorted.size() != builds.size()) __builtin_trap();
    return 0;
}
