// Captures what the debug log writes, with the given packages switched on, for as long as
// the object lives; the log's mask and output are restored afterwards.
#ifndef TESTS_LOGCAPTURE_H
#define TESTS_LOGCAPTURE_H

#include "Log.h"
#include "MemoryFile.h"

#include <string>

namespace testsupport {

class LogCapture {
public:
    explicit LogCapture(unsigned packages) : m_oldMask(Log::package_bitmask), m_oldOut(Log::fh)
    {
        Log::DeactivatePackage(~0u);
        Log::ActivatePackage(packages);
        Log::SetOutput(m_file.stream());
    }
    ~LogCapture()
    {
        Log::SetOutput(m_oldOut);
        Log::DeactivatePackage(~0u);
        Log::ActivatePackage(m_oldMask);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() { return m_file.text(); }

private:
    unsigned m_oldMask;
    FILE* m_oldOut;
    MemoryFile m_file;
};

} // namespace testsupport

#endif
