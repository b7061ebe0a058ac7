#include "Log.h"

#include <cstdarg>

std::atomic<unsigned> Log::package_bitmask{0};
std::atomic<FILE*> Log::fh{nullptr};
std::atomic<FILE*> Log::copy{nullptr};

void Log::log(unsigned package, const char* format, ...)
{
    if (package != 0 && (package & package_bitmask) == 0) return;
    FILE* out = fh;
    FILE* second = copy;
    if ((!out && !second) || !format) return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (out) std::fputs(buffer, out);
    if (second) std::fputs(buffer, second);
}

void Log::SetOutput(FILE* stream)
{
    fh = stream;
}
void Log::SetCopy(FILE* stream)
{
    copy = stream;
}
void Log::ActivatePackage(unsigned bits)
{
    package_bitmask |= bits;
}
void Log::DeactivatePackage(unsigned bits)
{
    package_bitmask &= ~bits;
}
