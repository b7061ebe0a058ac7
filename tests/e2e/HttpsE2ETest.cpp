// HTTPS to the virtual update server: trusted through UPDATER_CA_BUNDLE, refused otherwise.
#include "E2EHelpers.h"
#include "UpdateServerLab.h"

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;

class HttpsE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lab.makeCertificates()); }
    std::string tls(const char* name) const { return lab.dir().file(std::string("tls/") + name); }
    testsupport::RunResult get(const std::string& caBundle)
    {
        testsupport::ProcessOptions options;
        if (!caBundle.empty()) options.env["UPDATER_CA_BUNDLE"] = caBundle;
        return runUpdater({"-G", "-d", "40F5849A", "-i", store.path(), "-u", lab.url("https")},
                          options);
    }

    UpdateServerLab lab;
    testsupport::TempDir store;
};

TEST_F(HttpsE2E, DownloadSucceedsAgainstTheTrustedTestAuthority)
{
    ASSERT_TRUE(lab.start({"--cert", tls("server.pem"), "--key", tls("server.key")}));
    const auto r = get(tls("ca.pem"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::readFile(store.path() + "/updater/40F5849A/101.bird"),
              lab.firmware("101"));
}

TEST_F(HttpsE2E, UntrustedCertificatesAreRefusedAndNamedAsSuch)
{
    const auto expectRefused = [this](const std::string& bundle, const std::string& why) {
        const auto r = get(bundle);
        EXPECT_EQ(r.status, 1);
        const std::string url = lab.url("https");
        const size_t start = url.find("://") + 3;
        const std::string where = url.substr(start, url.find('/', start) - start);
        EXPECT_EQ(r.err.rfind("Server request failed for " + url + "\n" + why + where, 0), 0u)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    };
    // A self-signed certificate that the bundle does not hold.
    ASSERT_TRUE(lab.start({"--cert", tls("untrusted.pem"), "--key", tls("untrusted.key")}));
    expectRefused(tls("ca.pem"), "The certificate of ");

    // The test authority's certificate without the test authority in the bundle.
    ASSERT_TRUE(lab.start({"--cert", tls("server.pem"), "--key", tls("server.key")}));
    expectRefused("", "The certificate of ");

    // A bundle that cannot be read never turns verification off.
    expectRefused(tls("missing.pem"), "TLS with ");
}

} // namespace
