// Error code names and descriptions.
#include "aError.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The set collapses duplicate texts, so its size matches the number of codes only when no two
// codes share a name.
TEST(ErrorText, EveryCodeHasItsOwnNameAndADescription)
{
    std::set<std::string> names;
    for (int code = aErrNone; code <= aErrLast; ++code) {
        const std::string name = aError_GetErrorText(code);
        // With position 0, rfind can match only at the very start, so this checks the prefix.
        EXPECT_EQ(0u, name.rfind("aErr", 0)) << code;
        EXPECT_FALSE(std::string(aError_GetErrorDescription(code)).empty()) << code;
        names.insert(name);
    }
    EXPECT_EQ(size_t(aErrLast - aErrNone + 1), names.size());
}

TEST(ErrorText, CodesOutsideTheTableReadAsUnknown)
{
    // One past the last code, a larger one and a negative one.
    for (int code : {aErrLast + 1, 200, -1}) {
        EXPECT_STREQ(aError_GetErrorText(aErrUnknown), aError_GetErrorText(code)) << code;
        EXPECT_STREQ(aError_GetErrorDescription(aErrUnknown), aError_GetErrorDescription(code))
            << code;
    }
}

} // namespace
