/*
 * Formats a message once and passes the finished text to the virtual sink chosen by its level.
 */
#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(Level level, const char* format, ...)
{
    if (muted || !format) return;
    // Lives only for this call, so a sink must copy text it keeps.
    char buffer[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (level == LEVEL_ERROR)
        error_message(buffer);
    else
        info_message(buffer);
}
