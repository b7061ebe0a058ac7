// Recovery answers: the serial number and build lines.
#include "UpdateServerRequest.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto lines = UpdateServerRequest::SplitAnswerLines(body);
    if (!UpdateServerRequest::IsStatusOK(lines)) return 0;
    uint32_t serial = 0, build = 0;
    // Neither number is compared with anything, since arbitrary bytes give no expected value; only
    // a crash, hang or sanitizer report inside these calls makes an input fail.
    UpdateServerRequest::ParseRecoveryInfo(lines, &serial, &build);
    return 0;
}
