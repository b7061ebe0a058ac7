#include "EventReporter.h"
#include "TextFormat.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

EventReporter::EventReporter(UpdaterEventSink& sink, EventDevice device)
    : m_sink(&sink), m_device(std::move(device))
{
}

EventReporter EventReporter::forDevice(EventDevice device) const
{
    EventReporter other(*this);
    other.m_device = std::move(device);
    return other;
}

EventReporter EventReporter::quiet() const
{
    EventReporter other(*this);
    other.m_quiet = true;
    return other;
}

UpdaterEvent EventReporter::event(UpdaterEvent::Kind kind) const
{
    UpdaterEvent e;
    e.kind = kind;
    e.device = m_device;
    return e;
}

void EventReporter::message(int level, const char* format, ...)
{
    if (m_quiet || !format) return;
    UpdaterEvent e = event(UpdaterEvent::Kind::Message);
    e.level = level;
    va_list args;
    va_start(args, format);
    e.text = MessageText(format, args);
    va_end(args);
    m_sink->onEvent(e);
}

void EventReporter::phaseStarted(const char* phase)
{
    UpdaterEvent e = event(UpdaterEvent::Kind::PhaseStarted);
    e.phase = phase;
    m_sink->onEvent(e);
}

void EventReporter::phaseEnded(const char* phase, aErr result, const std::string& reason)
{
    UpdaterEvent e = event(UpdaterEvent::Kind::PhaseEnded);
    e.phase = phase;
    e.result = result;
    e.text = reason;
    m_sink->onEvent(e);
}

void EventReporter::progressStarted()
{
    m_sink->onEvent(event(UpdaterEvent::Kind::ProgressStarted));
}

void EventReporter::progress(uint64_t bytesDone, uint64_t bytesTotal, uint32_t block,
                             uint32_t blocks)
{
    UpdaterEvent e = event(UpdaterEvent::Kind::Progress);
    e.bytesDone = bytesDone;
    e.bytesTotal = bytesTotal;
    e.block = block;
    e.blocks = blocks;
    m_sink->onEvent(e);
}

void EventReporter::progressEnded()
{
    m_sink->onEvent(event(UpdaterEvent::Kind::ProgressEnded));
}

void EventReporter::activity(bool on, const char* label)
{
    UpdaterEvent e = event(UpdaterEvent::Kind::Activity);
    e.on = on;
    if (label) e.text = label;
    m_sink->onEvent(e);
}
