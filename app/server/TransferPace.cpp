#include "TransferPace.h"

TransferPace::TransferPace(long windowSeconds, long minBytesPerSecond, Clock::time_point start)
    : m_window(windowSeconds > 0 ? windowSeconds : 1),
      m_minBytesPerSecond(minBytesPerSecond > 0 ? static_cast<uint64_t>(minBytesPerSecond) : 0),
      m_windowStart(start)
{
}

bool TransferPace::keepsPace(uint64_t received, Clock::time_point now)
{
    if (!m_reason.empty()) return false;
    if (now - m_windowStart < m_window) return true;
    const uint64_t moved = received - m_receivedAtWindowStart;
    const uint64_t seconds = static_cast<uint64_t>(m_window.count());
    if (moved < m_minBytesPerSecond * seconds) {
        m_reason = std::to_string(moved) + " bytes in " + std::to_string(seconds) +
                   " s, less than " + std::to_string(m_minBytesPerSecond) + " bytes a second";
        return false;
    }
    m_windowStart = now;
    m_receivedAtWindowStart = received;
    return true;
}
