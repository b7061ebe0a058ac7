#include "Log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Captures what Log writes through a memory stream.
class LogCapture {
public:
    LogCapture() : m_stream(open_memstream(&m_buf, &m_len)) { Log::SetOutput(m_stream); }
    ~LogCapture()
    {
        Log::SetOutput(nullptr);
        std::fclose(m_stream);
        std::free(m_buf);
    }
    std::string text()
    {
        std::fflush(m_stream);
        return std::string(m_buf, m_len);
    }

private:
    char* m_buf = nullptr;
    size_t m_len = 0;
    FILE* m_stream;
};

struct MaskReset {
    ~MaskReset() { Log::DeactivatePackage(~0u); }
};

TEST(Log, PackageZeroIsAlwaysWrittenOthersOnlyWhenMasked)
{
    MaskReset reset;
    LogCapture capture;
    Log::log(0, "always %d\n", 1);
    Log::log(0x400, "firm\n");
    Log::ActivatePackage(0x400);
    Log::log(0x400, "firm again\n");
    EXPECT_EQ(capture.text(), "always 1\nfirm again\n");
}

TEST(Log, MasksAddUpAndDeactivateClearsOnlyGivenBits)
{
    MaskReset reset;
    Log::ActivatePackage(0x1);
    Log::ActivatePackage(0x20);
    EXPECT_EQ(Log::package_bitmask, 0x21u);
    Log::DeactivatePackage(0x1);
    EXPECT_EQ(Log::package_bitmask, 0x20u);
}

TEST(Log, NothingIsWrittenBeforeSetOutput)
{
    Log::SetOutput(nullptr);
    Log::log(0, "lost\n"); // must not crash or write anywhere
    SUCCEED();
}

} // namespace
