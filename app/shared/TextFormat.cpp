#include "TextFormat.h"

#include <cstdio>
#include <cstring>
#include <ctime>

std::string SerialNumberText(uint32_t serialNumber)
{
    // Eight digits and the NUL fit; 0x1A2B gives "00001A2B".
    char text[16];
    std::snprintf(text, sizeof text, "%08X", serialNumber);
    return text;
}

namespace {

// strerror_r comes in two forms: the GNU one returns the text, the POSIX one fills the buffer.
const char* sErrorTextOf(const char* result, const char*)
{
    return result;
}
[[maybe_unused]] const char* sErrorTextOf(int, const char* buffer)
{
    return buffer;
}

} // namespace

std::string ErrnoText(int error)
{
    char buffer[256] = {0};
    const char* text = sErrorTextOf(strerror_r(error, buffer, sizeof buffer), buffer);
    return text ? std::string(text) : std::string();
}

std::string CurrentTimeText()
{
    const std::time_t now = std::time(nullptr);
    // ctime_r needs room for at least 26 characters.
    char text[64] = {0};
    if (!ctime_r(&now, text)) return std::string();
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    return std::string(text, n);
}

const char* ConnectFailureText(aErr error)
{
    switch (error) {
    case aErrPermission:
        return "No permission to open the device. Install the udev rules or run with access to "
               "USB devices.";
    case aErrTimeout:
        return "Device not responding.";
    default:
        return "Device in use. Close all other Veltrane associated applications.";
    }
}

std::string MessageText(const char* format, va_list args)
{
    char buffer[2048];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}
