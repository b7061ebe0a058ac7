// The upgrade protocol against a scripted device in the test process: the packets it sends,
// the retries and bounds, and the order of the phases.
#include "UpdaterEntity.h"
#include "LocalLink.h"
#include "PhaseDriver.h"
#include "RecordingSink.h"

#include "BirdFile.h"
#include "CaptureDisplay.h"
#include "Module.h"
#include "ScriptedModule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using testsupport::Bytes;
using testsupport::CaptureDisplay;
using testsupport::Packet;
using testsupport::ScriptedModule;
using Veltrane::Kestrelon::Module;

namespace {

constexpr uint8_t kAddress = 4;

// The device's side: a loader that sums, buffers and writes what it is sent, with faults.
class FakeLoader {
public:
    explicit FakeLoader(ScriptedModule& peer) : m_peer(peer)
    {
        peer.setHandler([this](const Packet& p) { handle(p); });
    }

    // Settings and faults (set before the exchange starts).
    std::atomic<uint16_t> blockSize{256};
    std::atomic<int> wrongCounts{0};          // DATA requests answered with a count one short
    std::atomic<int> badSums{0};              // SUM replies off by one
    std::atomic<bool> shortPrepare{false};    // PREPARE answered with 5F 07 00 only
    std::atomic<bool> duplicateStatus{false}; // every status reply sent twice
    std::atomic<bool> answerLoad{true};
    std::atomic<bool> leaveOnReboot{true};

    struct Record {
        std::vector<size_t> dataSizes; // payload bytes of each DATA request
        std::vector<uint16_t> writes;  // counts of each WRITE
        Bytes written;                 // bytes committed, in order
        int loads = 0;
        int prepares = 0;
        int reboots = 0;
    };
    Record record()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_record;
    }

private:
    void status(Bytes data)
    {
        m_peer.send(kAddress, data);
        if (duplicateStatus) m_peer.send(kAddress, data);
    }

    void handle(const Packet& p)
    {
        if (p.data.size() < 2 || p.data[0] != UpdaterEntity::cmdUPGRADE) return;
        std::lock_guard<std::mutex> guard(m_mutex);
        switch (p.data[1]) {
        case UpdaterEntity::val_UPGRADE_INIT:
            m_peer.send(kAddress, {0x5F, 0x00, 0x20, 0x00, 0x00, 0x00});
            break;
        case UpdaterEntity::val_UPGRADE_PREPARE:
            ++m_record.prepares;
            m_buffer.clear();
            m_sum = 0;
            if (shortPrepare)
                status({0x5F, 0x07, 0x00});
            else
                status(
                    {0x5F, 0x07, 0x00, uint8_t(blockSize.load() >> 8), uint8_t(blockSize.load())});
            break;
        case UpdaterEntity::val_UPGRADE_DATA: {
            const size_t n = p.data.size() - 2;
            m_record.dataSizes.push_back(n);
            if (wrongCounts > 0) {
                --wrongCounts;
                m_peer.send(kAddress, {0x5F, 0x01, uint8_t(n - 1)});
                break;
            }
            for (size_t i = 2; i < p.data.size(); ++i) {
                m_buffer.push_back(p.data[i]);
                m_sum += p.data[i];
            }
            m_peer.send(kAddress, {0x5F, 0x01, uint8_t(n)});
            break;
        }
        case UpdaterEntity::val_UPGRADE_SUM: {
            uint32_t sum = m_sum;
            if (badSums > 0) {
                --badSums;
                ++sum;
            }
            status({0x5F, 0x07, 0x00, uint8_t(sum >> 24), uint8_t(sum >> 16), uint8_t(sum >> 8),
                    uint8_t(sum)});
            break;
        }
        case UpdaterEntity::val_UPGRADE_WRITE: {
            const uint16_t count = uint16_t((p.data[2] << 8) | p.data[3]);
            m_record.writes.push_back(count);
            const bool ok = count == m_buffer.size();
            if (ok)
                m_record.written.insert(m_record.written.end(), m_buffer.begin(), m_buffer.end());
            m_buffer.clear();
            m_sum = 0;
            status({0x5F, 0x07, uint8_t(ok ? 0 : 1)});
            break;
        }
        case UpdaterEntity::val_UPGRADE_LOAD:
            ++m_record.loads;
            if (answerLoad) m_peer.send(kAddress, {0x5F, 0x02});
            break;
        case UpdaterEntity::val_UPGRADE_REBOOT:
            ++m_record.reboots;
            if (leaveOnReboot) {
                m_peer.goAway();
                m_peer.dropConnection();
            }
            break;
        }
    }

    ScriptedModule& m_peer;
    std::mutex m_mutex;
    Record m_record;
    Bytes m_buffer;
    uint32_t m_sum = 0;
};

// A firmware or loader block: the 4-byte address, then payload bytes 0, 1, 2, ...
Bytes blockBytes(uint32_t address, size_t payload)
{
    Bytes b = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
               uint8_t(address)};
    for (size_t i = 0; i < payload; ++i) b.push_back(uint8_t(i * 7 + 3));
    return b;
}

// A BirdFile whose blocks point into bytes (which must outlive it).
void addBlock(BirdFile& bird, BirdFile::BLOCK_TYPE type, Bytes& bytes)
{
    BirdBlock block;
    block.type = type;
    block.length = uint32_t(bytes.size());
    block.data = bytes.data();
    bird.blocks.push_back(block);
}

class UpdaterEntityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(peer.start(kAddress));
        ASSERT_EQ(module.setConfig(testsupport::localConfig()), aErrNone);
        static std::atomic<uint32_t> serial{0x0DE70000};
        ASSERT_EQ(module.connectFromSpec(peer.spec(++serial)), aErrNone);
        entity.init(&module, 0, true, false);
    }
    void TearDown() override
    {
        module.disconnect();
        peer.stop();
    }

    ScriptedModule peer;
    FakeLoader device{peer};
    Module module{kAddress, false, 0};
    UpdaterEntity entity;
    CaptureDisplay display;
    EventReporter events{display, EventDevice{}};
};

} // namespace

TEST_F(UpdaterEntityTest, FirmwareBlockGoesOutInPiecesOfTheBlockSize)
{
    // 1024 payload bytes at block size 256: four pieces, each 9 DATA of 26 and one of 22
    // bytes, a SUM and a WRITE of 0x0100.
    Bytes block = blockBytes(0x8000, 1024);
    uint16_t blockSize = 0;
    ASSERT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 1, blockSize), aErrNone);
    EXPECT_EQ(blockSize, 256);
    ASSERT_EQ(entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, events),
              aErrNone);
    const FakeLoader::Record r = device.record();
    EXPECT_EQ(r.writes, std::vector<uint16_t>(4, 256));
    ASSERT_EQ(r.dataSizes.size(), 40u);
    for (size_t i = 0; i < r.dataSizes.size(); ++i)
        EXPECT_EQ(r.dataSizes[i], i % 10 == 9 ? 22u : 26u) << i;
    EXPECT_EQ(r.written, Bytes(block.begin() + 4, block.end()));
    EXPECT_EQ(display.progress.front(), "on");
    EXPECT_EQ(display.progress.back(), "off");
}

TEST_F(UpdaterEntityTest, ChunksAndEmptyLoaderBlocks)
{
    // 53 bytes go out as 26, 26 and 1; an address-only loader block sends no DATA and its
    // sum of 0 verifies.
    Bytes piece = blockBytes(0x100, 53);
    Bytes empty = blockBytes(0x2000, 0);
    for (Bytes* block : {&piece, &empty}) {
        uint16_t blockSize = 0;
        ASSERT_EQ(entity.TransferPrepare(block->data(), uint32_t(block->size()), 0, blockSize),
                  aErrNone);
        ASSERT_EQ(entity.LoaderTransfer(block->data(), uint32_t(block->size())), aErrNone);
    }
    EXPECT_EQ(device.record().dataSizes, (std::vector<size_t>{26, 26, 1}));
}

TEST_F(UpdaterEntityTest, WrongAcknowledgedCountResendsTheChunkBoundedly)
{
    Bytes piece = blockBytes(0x100, 26);
    device.wrongCounts = 1; // 25 for 26: the same 26 bytes go again
    ASSERT_EQ(entity.LoaderTransfer(piece.data(), uint32_t(piece.size())), aErrNone);
    EXPECT_EQ(device.record().dataSizes, (std::vector<size_t>{26, 26}));

    device.wrongCounts = 100; // never right: given up after BLOCK_RETRIES sends
    EXPECT_EQ(entity.LoaderTransfer(piece.data(), uint32_t(piece.size())), aErrInvalidOption);
    EXPECT_EQ(device.record().dataSizes.size(), 2 + UpdaterEntity::BLOCK_RETRIES);
}

TEST_F(UpdaterEntityTest, InvalidPrepareRepliesAreRefused)
{
    // A reply too short to carry a block size, and a block size of 0 for firmware, which
    // fails the block at once (no retry, no WRITE, no REBOOT).
    Bytes block = blockBytes(0x8000, 8);
    uint16_t blockSize = 77;
    device.shortPrepare = true;
    EXPECT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, blockSize),
              aErrInvalidOption);
    EXPECT_EQ(blockSize, 77);

    device.shortPrepare = false;
    device.blockSize = 0;
    BirdFile bird;
    addBlock(bird, BirdFile::BLOCK_FIRMWARE, block);
    EXPECT_EQ(_transfer_firmware(events, module, bird, false, false), aErrInvalidOption);
    const FakeLoader::Record r = device.record();
    EXPECT_EQ(r.prepares, 2);
    EXPECT_TRUE(r.writes.empty());
    EXPECT_EQ(r.reboots, 0);
}

TEST_F(UpdaterEntityTest, LateStatusRepliesDoNotAnswerTheNextExchange)
{
    // Every status reply comes twice: each PREPARE, SUM and WRITE must take its own.
    device.duplicateStatus = true;
    Bytes block = blockBytes(0x8000, 600);
    uint16_t blockSize = 0;
    ASSERT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 1, blockSize), aErrNone);
    ASSERT_EQ(entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, events),
              aErrNone);
    EXPECT_EQ(device.record().written, Bytes(block.begin() + 4, block.end()));
}

TEST_F(UpdaterEntityTest, SumMismatchRetriesTheBlockFromPrepare)
{
    BirdFile bird;
    Bytes block = blockBytes(0x8000, 300);
    addBlock(bird, BirdFile::BLOCK_FIRMWARE, block);
    device.badSums = 1;
    ASSERT_EQ(_transfer_firmware(events, module, bird, false, false), aErrNone);
    const FakeLoader::Record r = device.record();
    EXPECT_EQ(r.prepares, 2);
    EXPECT_EQ(r.written, Bytes(block.begin() + 4, block.end()));
    EXPECT_EQ(r.reboots, 1);
    EXPECT_NE(display.text(0).find("  Retry 1"), std::string::npos);
}

TEST_F(UpdaterEntityTest, FailedLoaderBlockNeverStartsTheLoader)
{
    BirdFile bird;
    Bytes first = blockBytes(0x20000000, 40);
    Bytes second = blockBytes(0x20000100, 40);
    addBlock(bird, BirdFile::BLOCK_LOADER, first);
    addBlock(bird, BirdFile::BLOCK_LOADER, second);
    device.badSums = 1; // the first block fails its check
    EXPECT_EQ(_transfer_loader(events, module, bird), aErrInvalidOption);
    EXPECT_EQ(device.record().loads, 0);
    EXPECT_EQ(device.record().prepares, 1);
}

TEST_F(UpdaterEntityTest, UnansweredLoadAfterReconnectingCountsAsStarted)
{
    BirdFile bird;
    Bytes loader = blockBytes(0x20000000, 30);
    addBlock(bird, BirdFile::BLOCK_LOADER, loader);
    device.answerLoad = false;
    EXPECT_EQ(_transfer_loader(events, module, bird), aErrNone);
    EXPECT_EQ(device.record().loads, 1);
    EXPECT_EQ(peer.connections(), 2); // the reconnection in between
    EXPECT_TRUE(module.isConnected());
}

TEST_F(UpdaterEntityTest, RebootWaitIsBounded)
{
    // A device that leaves ends the wait; one that stays is reported after the bound, and
    // behind a router the wait ends after one poll with the link still up.
    device.leaveOnReboot = false;
    entity.setRebootWaitMs(600);
    EXPECT_EQ(entity.LoaderReboot(events), aErrTimeout);
    EXPECT_NE(display.text(1).find("did not restart"), std::string::npos);

    UpdaterEntity routed;
    routed.init(&module, 0, true, true);
    EXPECT_EQ(routed.LoaderReboot(events), aErrNone);
    EXPECT_TRUE(module.isConnected());

    device.leaveOnReboot = true;
    EXPECT_EQ(entity.LoaderReboot(events), aErrNone);
    EXPECT_FALSE(module.isConnected());
}

namespace {

Outcome sOutcome(aErr e)
{
    return e == aErrNone ? Outcome::ok() : Outcome::failed(e, aError_GetErrorText(e));
}

} // namespace

TEST_F(UpdaterEntityTest, TransfersReportTheirPhasesAndProgressAsEventsOfTheirDevice)
{
    // The update's device phases as the flow runs them: loader, firmware (600 payload bytes
    // in pieces of 256, then 100), restart.
    BirdFile bird;
    Bytes loader = blockBytes(0x20000000, 30);
    Bytes first = blockBytes(0x8000, 600);
    Bytes second = blockBytes(0x9000, 100);
    addBlock(bird, BirdFile::BLOCK_LOADER, loader);
    addBlock(bird, BirdFile::BLOCK_FIRMWARE, first);
    addBlock(bird, BirdFile::BLOCK_FIRMWARE, second);
    RecordingSink sink;
    EventReporter ev(sink, EventDevice{0x0DE7ABCD, {}});
    const Outcome o = runPhases(
        ev,
        {{"loader", [&] { return sOutcome(_transfer_loader(ev, module, bird)); }},
         {"firmware", [&] { return sOutcome(_transfer_firmware_blocks(ev, module, bird, false)); }},
         {"restart", [&] { return sOutcome(_restart_device(ev, module, false)); }}});
    ASSERT_TRUE(o) << o.reason;
    EXPECT_EQ(sink.phases(),
              (std::vector<std::string>{"started loader", "ended loader 0", "started firmware",
                                        "ended firmware 0", "started restart", "ended restart 0"}));

    struct Step {
        uint64_t done, total;
        uint32_t block, blocks;
    };
    const Step expected[] = {
        {260, 604, 1, 2}, {516, 604, 1, 2}, {604, 604, 1, 2}, {104, 104, 2, 2}};
    const auto progress = sink.ofKind(UpdaterEvent::Kind::Progress);
    ASSERT_EQ(progress.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(progress[i].bytesDone, expected[i].done) << i;
        EXPECT_EQ(progress[i].bytesTotal, expected[i].total) << i;
        EXPECT_EQ(progress[i].block, expected[i].block) << i;
        EXPECT_EQ(progress[i].blocks, expected[i].blocks) << i;
    }
    // Every bar that starts ends: the loader's and one per firmware block.
    EXPECT_EQ(sink.ofKind(UpdaterEvent::Kind::ProgressStarted).size(), 3u);
    EXPECT_EQ(sink.ofKind(UpdaterEvent::Kind::ProgressEnded).size(), 3u);
    const auto activity = sink.ofKind(UpdaterEvent::Kind::Activity);
    ASSERT_FALSE(activity.empty());
    EXPECT_FALSE(activity.back().on) << "the restart's spinner is taken down";
    for (const UpdaterEvent& e : sink.events()) EXPECT_EQ(e.device.serialNumber, 0x0DE7ABCDu);
    EXPECT_EQ(device.record().written.size(), 700u);
}

TEST_F(UpdaterEntityTest, AFailingTransferEndsItsPhaseWithItsCodeAndNothingFollows)
{
    // A block size of 0 fails the firmware phase: its code, and no restart.
    BirdFile bird;
    Bytes block = blockBytes(0x8000, 8);
    addBlock(bird, BirdFile::BLOCK_FIRMWARE, block);
    device.blockSize = 0;
    RecordingSink sink;
    EventReporter ev(sink, EventDevice{0x0DE7ABCD, {}});
    const Outcome o = runPhases(
        ev,
        {{"firmware", [&] { return sOutcome(_transfer_firmware_blocks(ev, module, bird, false)); }},
         {"restart", [&] { return sOutcome(_restart_device(ev, module, false)); }}});
    EXPECT_EQ(o.code, aErrInvalidOption);
    EXPECT_EQ(sink.phases(), (std::vector<std::string>{"started firmware", "ended firmware 29"}));
    EXPECT_EQ(device.record().reboots, 0);
}
