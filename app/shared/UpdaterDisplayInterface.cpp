#include "UpdaterDisplayInterface.h"
#include "TextFormat.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(Level level, const char* format, ...)
{
    if (muted || !format) return;
    va_list args;
    va_start(args, format);
    const std::string text = MessageText(format, args);
    va_end(args);
    if (level == LEVEL_ERROR)
        error_message(text.c_str());
    else
        info_message(text.c_str());
}

void UpdaterDisplayInterface::onEvent(const UpdaterEvent& event)
{
    std::lock_guard<std::mutex> guard(m_drawing);
    switch (event.kind) {
    case UpdaterEvent::Kind::Message:
        if (muted) break;
        if (event.level == LEVEL_ERROR)
            error_message(event.text.c_str());
        else
            info_message(event.text.c_str());
        break;
    case UpdaterEvent::Kind::ProgressStarted:
        display_progress(true);
        break;
    case UpdaterEvent::Kind::Progress:
        if (event.bytesTotal != 0)
            update_progress(double(event.bytesDone) / double(event.bytesTotal), nullptr);
        break;
    case UpdaterEvent::Kind::ProgressEnded:
        display_progress(false);
        break;
    case UpdaterEvent::Kind::Activity:
        update_spinner(event.on, event.text.empty() ? nullptr : event.text.c_str());
        break;
    case UpdaterEvent::Kind::PhaseStarted:
    case UpdaterEvent::Kind::PhaseEnded:
        break;
    }
}
