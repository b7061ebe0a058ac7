// Creates and destroys of one link racing each other: a create either shares a link that
// stays usable until its own destroy or gets a fresh one, the last destroy takes the entry
// out in one step (so a second destroy of it finds nothing), and no entry is left behind.
#include "LinkTestSupport.h"
#include "VirtualModule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

using namespace linktest;
using testsupport::kCmdEcho;
using testsupport::kModuleAddress;
using testsupport::VirtualModule;

namespace {

// Runs body(index) on threads threads released together, and joins them all.
void sRace(int threads, const std::function<void(int)>& body)
{
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
        running.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> g(m);
                cv.wait_for(g, std::chrono::seconds(5), [&] { return go; });
            }
            body(i);
        });
    }
    {
        std::lock_guard<std::mutex> g(m);
        go = true;
    }
    cv.notify_all();
    for (std::thread& t : running) t.join();
}

TEST(LinkTableRace, DestroysRacingForTheLastUseTearDownOnce)
{
    constexpr int kDestroyers = 4;
    for (int round = 0; round < 10; ++round) {
        ScriptedTransport t;
        const aLinkRef link = aLink_Create(t.makeStream());
        ASSERT_NE(link, 0u);
        aErr results[kDestroyers];
        sRace(kDestroyers, [&](int i) {
            aLinkRef mine = link;
            results[i] = aLink_Destroy(&mine);
            EXPECT_EQ(mine, 0u);
        });
        EXPECT_EQ(std::count(results, results + kDestroyers, aErrNone), 1) << "round " << round;
        EXPECT_EQ(std::count(results, results + kDestroyers, aErrParam), kDestroyers - 1);
        EXPECT_EQ(aLink_GetStatus(link), uint32_t(kLinkStatusNoStream));
    }
}

// aLink_CreateClient with an identifier shares that link, as a create by key does. Sharers
// take and drop uses as fast as they can while the creator lets go, so that uses are taken
// right as another thread drops the last one.
TEST(LinkTableRace, SharingWhileTheLastUseIsDroppedGetsALiveLinkOrNone)
{
    constexpr int kSharers = 3;
    constexpr int kMaxShares = 200; // each sharer's bound; the link is gone long before
    for (int round = 0; round < 40; ++round) {
        ScriptedTransport t;
        const aLinkRef link = aLink_Create(t.makeStream());
        ASSERT_NE(link, 0u);
        sRace(kSharers + 1, [&](int i) {
            if (i == 0) {
                aLinkRef creator = link;
                EXPECT_EQ(aLink_Destroy(&creator), aErrNone);
                return;
            }
            for (int n = 0; n < kMaxShares; ++n) {
                aLinkRef mine = aLink_CreateClient(0, 0, link);
                if (!mine) {
                    EXPECT_EQ(aLink_GetStatus(link), uint32_t(kLinkStatusNoStream))
                        << "refused only once the entry is gone";
                    return;
                }
                ASSERT_EQ(mine, link);
                EXPECT_EQ(aLink_GetStatus(mine), uint32_t(kLinkStatusRunning));
                EXPECT_EQ(putBytes(mine, kModuleAddress, {0x01}), aErrNone);
                EXPECT_EQ(aLink_Destroy(&mine), aErrNone) << "the shared use was still there";
            }
        });
        EXPECT_EQ(aLink_GetStatus(link), uint32_t(kLinkStatusNoStream)) << "round " << round;
        aLinkRef again = link;
        EXPECT_EQ(aLink_Destroy(&again), aErrParam) << "round " << round;
    }
}

TEST(LinkTableRace, CreatesAndDestroysOfOneModuleShareOrRenewTheLink)
{
    VirtualModule module;
    ASSERT_TRUE(module.start({"--quiet"}));
    constexpr uint32_t kSerial = 0x5EA1;
    constexpr int kThreads = 4;
    constexpr int kRounds = 12;
    std::mutex m;
    std::set<aLinkRef> seen;
    int made = 0;

    sRace(kThreads, [&](int thread) {
        for (int round = 0; round < kRounds; ++round) {
            aLinkRef link = aLink_CreateTCPIP(kSerial, loopback(), module.port);
            if (!link) continue; // allowed; it must then have left nothing behind
            {
                std::lock_guard<std::mutex> g(m);
                seen.insert(link);
                ++made;
            }
            // An echo tagged with this thread and round comes back on this link, so the link
            // works end to end even while other threads share it or let go of it.
            Bytes tag = {uint8_t(thread), uint8_t(round)};
            EXPECT_EQ(putBytes(link, kModuleAddress, {kCmdEcho, tag[0], tag[1]}), aErrNone);
            auto mine = [](const aPacket* p, void* ref) {
                const uint8_t* want = static_cast<const uint8_t*>(ref);
                return p->dataSize == 3 && p->data[0] == kCmdEcho && p->data[1] == want[0] &&
                       p->data[2] == want[1];
            };
            aPacket* reply = aLink_AwaitFirst(link, mine, tag.data(), 5000);
            EXPECT_NE(reply, nullptr) << "thread " << thread << " round " << round;
            aPacket_Destroy(&reply);
            EXPECT_EQ(aLink_GetStatus(link), uint32_t(kLinkStatusRunning));
            EXPECT_EQ(aLink_Destroy(&link), aErrNone);
        }
    });

    EXPECT_GT(made, kThreads * kRounds / 2) << "creates against a listening module succeed";
    ASSERT_FALSE(seen.empty());
    for (aLinkRef link : seen) {
        EXPECT_EQ(aLink_GetStatus(link), uint32_t(kLinkStatusNoStream)) << link;
        EXPECT_EQ(aLink_Destroy(&link), aErrParam);
    }
    // A leftover entry for the module would be shared here instead of a new one made.
    aLinkRef fresh = aLink_CreateTCPIP(kSerial, loopback(), module.port);
    ASSERT_NE(fresh, 0u);
    EXPECT_EQ(seen.count(fresh), 0u);
    EXPECT_GT(fresh, *seen.rbegin());
    EXPECT_EQ(aLink_Destroy(&fresh), aErrNone);
}

} // namespace
