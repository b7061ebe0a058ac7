// Error code names and descriptions.
#include "aError.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(ErrorText, NamesAndDescriptionsOfSampleCodes)
{
    struct Case {
        int code;
        const char* name;
        const char* description;
    };
    const Case cases[] = {
        {aErrNone, "aErrNone", "Success, no error"},
        {aErrParam, "aErrParam", "Invalid parameter"},
        {aErrNotReady, "aErrNotReady", "Not ready, no bytes available"},
        {aErrOverrun, "aErrOverrun", "Buffer/queue overrun"},
        {aErrCancel, "aErrCancel", "Cancellation occurred, or did not complete"},
        {aErrShortCommand, "aErrShortCommand", "Kestrelon command to short"},
        {aErrStreamStale, "aErrStreamStale", "Stream value is stale"},
        {aErrUnknown, "aErrUnknown", "Unknown error"},
        {35, "aErrUnknown", "Unknown error"},
        {200, "aErrUnknown", "Unknown error"},
        {-1, "aErrUnknown", "Unknown error"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.name, aError_GetErrorText(c.code)) << c.code;
        EXPECT_STREQ(c.description, aError_GetErrorDescription(c.code)) << c.code;
    }
}

TEST(ErrorText, EveryCodeHasItsOwnName)
{
    std::set<std::string> names;
    for (int code = aErrNone; code <= aErrUnknown; ++code) {
        const std::string name = aError_GetErrorText(code);
        EXPECT_EQ(0u, name.rfind("aErr", 0)) << code;
        EXPECT_FALSE(std::string(aError_GetErrorDescription(code)).empty()) << code;
        names.insert(name);
    }
    EXPECT_EQ(35u, names.size());
}

} // namespace
