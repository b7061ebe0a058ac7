// Test programs of link servers and networked discovery run in a network namespace of their
// own: everything they start (threads, servers, client processes) stays on its loopback.
#include "PrivateNetwork.h"
#include "LabSkip.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string gWhy;

class PrivateNetworkCheck : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!gWhy.empty()) KX_LAB_SKIP() << "no private network namespace: " << gWhy;
    }
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!testsupport::enterPrivateNetwork(&gWhy) && gWhy.empty()) gWhy = "unknown failure";
    ::testing::AddGlobalTestEnvironment(new PrivateNetworkCheck);
    return RUN_ALL_TESTS();
}
