// Captures what the debug log writes, with the given packages switched on, for as long as
// the object lives; the log's mask and output are restored afterwards.
#ifndef TESTS_LOGCAPTURE_H
#define TESTS_LOGCAPTURE_H

#include "Log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

class LogCapture {
public:
    explicit LogCapture(unsigned packages)
        : m_oldMask(Log::package_bitmask), m_oldOut(Log::fh),
          m_stream(open_memstream(&m_buf, &m_len))
    {
        Log::DeactivatePackage(~0u);
        Log::ActivatePackage(packages);
        Log::SetOutput(m_stream);
    }
    ~LogCapture()
    {
        Log::SetOutput(m_oldOut);
        Log::DeactivatePackage(~0u);
        Log::ActivatePackage(m_oldMask);
        std::fclose(m_stream);
        std::free(m_buf);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text()
    {
        std::fflush(m_stream);
        return std::string(m_buf, m_len);
    }

private:
    unsigned m_oldMask;
    FILE* m_oldOut;
    char* m_buf = nullptr;
    size_t m_len = 0;
    FILE* m_stream;
};

} // namespace testsupport

#endif
