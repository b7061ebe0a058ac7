// Skipping a test because part of the lab (the USB bench, network namespaces, a reference
// tool) cannot run on this machine. Where the lab must run (KX_REQUIRE_LAB set and not 0, as
// CI sets it) the same statement fails the test instead, so a broken set-up cannot pass as a
// row of skips.
#ifndef TESTS_SUPPORT_LABSKIP_H
#define TESTS_SUPPORT_LABSKIP_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

inline bool labRequired()
{
    const char* value = std::getenv("KX_REQUIRE_LAB");
    return value && *value && std::strcmp(value, "0") != 0;
}

} // namespace testsupport

// Used like GTEST_SKIP(): KX_LAB_SKIP() << "why";
#define KX_LAB_SKIP()                                                                              \
    return ::testing::internal::AssertHelper(                                                      \
               testsupport::labRequired() ? ::testing::TestPartResult::kFatalFailure               \
                                          : ::testing::TestPartResult::kSkip,                      \
               __FILE__, __LINE__,                                                                 \
               testsupport::labRequired() ? "the lab must run here (KX_REQUIRE_LAB is set)"        \
                                          : "Skipped") = ::testing::Message()

#endif
