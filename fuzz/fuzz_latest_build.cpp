// Latest-build answers: the build and firmware identifier lines.
#include "UpdateServerRequest.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto lines = UpdateServerRequest::SplitAnswerLines(body);
    if (!UpdateServerRequest::IsStatusOK(lines)) return 0;
    std::string build, firmwareId;
    UpdateServerRequest::ParseQueryBuild(lines, build, firmwareId);
    // An identifier left empty passes; a CR or LF inside it means a line end got through the
    // splitting and parsing, and the trap makes the fuzzer keep that input.
    if (firmwareId.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    return 0;
}
