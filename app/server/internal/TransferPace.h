// The pace a transfer must keep: on average at least minBytesPerSecond over every window of
// windowSeconds, counted from the request's start, so a server that trickles an answer (or
// sends nothing) is given up at the end of the first window it falls short in.
#ifndef UPDATER_TRANSFER_PACE_H
#define UPDATER_TRANSFER_PACE_H

#include <chrono>
#include <cstdint>
#include <string>

class TransferPace {
public:
    using Clock = std::chrono::steady_clock;

    TransferPace(long windowSeconds, long minBytesPerSecond, Clock::time_point start);

    // Called with the bytes received so far at `now`; false once a whole window has passed
    // with fewer bytes than the pace asks, and then reason() says how many came in how long.
    bool keepsPace(uint64_t received, Clock::time_point now);
    const std::string& reason() const { return m_reason; }

private:
    std::chrono::seconds m_window;
    uint64_t m_minBytesPerSecond;
    Clock::time_point m_windowStart;
    uint64_t m_receivedAtWindowStart = 0;
    std::string m_reason;
};

#endif
