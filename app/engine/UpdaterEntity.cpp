// The exchanges of the upgrade protocol, one method each.
#include "UpdaterEntity.h"

#include "BirdFile.h"
#include "Log.h"
#include "Module.h"
#include "Retry.h"
#include "SystemClass.h"
#include "aTime.h"

#include <algorithm>
#include <cstring>

using Veltrane::Kestrelon::Link;
using Veltrane::Kestrelon::Module;
using Veltrane::Kestrelon::SystemClass;

namespace {

constexpr uint8_t kInitReplyMin = 6;     // 5F 00 and the 32-bit load base
constexpr uint8_t kPrepareReplySize = 5; // 5F 07 S H L
constexpr uint8_t kSumReplySize = 7;     // 5F 07 S and the 32-bit sum
constexpr uint8_t kWriteReplySize = 3;   // 5F 07 S
constexpr uint8_t kDataReplyMin = 3;     // 5F 01 C
constexpr uint32_t kRebootPollMs = 250;
constexpr uint32_t kPooledPacketsBit = 0x80000000u;
// A DATA chunk whose acknowledgement names another count goes again at once.
constexpr RetryRule kChunkRule = {UpdaterEntity::BLOCK_RETRIES, 0};

// The plain sum of unsigned bytes, to be compared with the sum the device reports. The bytes 01 02
// FF give 0x102, and an empty range gives 0.
uint32_t sByteSum(const uint8_t* data, uint32_t length)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum += data[i];
    return sum;
}

} // namespace

// Must run before any exchange. The module is kept as a plain pointer and not owned, so it has to
// outlive this entity. Calling init again puts transfers back on the raw DATA path until
// CheckUEIDataSupport succeeds again.
void UpdaterEntity::init(Module* m, uint8_t index, bool verify, bool persists)
{
    module = m;
    verifySum = verify;
    linkPersists = persists;
    useUEIData = false;
    EntityClass::init(m, cmdUPGRADE, index);
}

aErr UpdaterEntity::sendUpgrade(uint8_t length, const uint8_t* bytes)
{
    return sendPacket(cmdUPGRADE, length, bytes);
}

// reply must have room for aPACKET_MAX_DATA bytes. Reply bytes 0 and 1 are the matched command and
// sub-command, so the payload starts at index 2. *got goes in as the length of the match and is
// checked by callers as the length of the reply.
aErr UpdaterEntity::awaitReply(uint8_t sub, uint8_t* reply, uint8_t* got)
{
    const uint8_t match[2] = {cmdUPGRADE, sub};
    *got = sizeof match;
    return receivePacket(match, got, reply);
}

// Called before each request that is answered by a status reply. Without it, an answer left from
// an earlier exchange of the same length could be taken for the new one.
void UpdaterEntity::dropStaleStatus()
{
    Link* link = module ? module->getLink() : nullptr;
    const uint8_t match[2] = {cmdUPGRADE, val_UPGRADE_STATUS};
    if (link) link->dropMatchingPackets(match, sizeof match);
}

// The wait is for one exact length, so a caller may read its fixed offsets once this returns
// aErrNone. On any error the contents of reply must not be used.
aErr UpdaterEntity::awaitStatus(uint8_t length, uint8_t* reply)
{
    Link* link = module ? module->getLink() : nullptr;
    if (!link) return aErrConnection;
    const uint8_t match[2] = {cmdUPGRADE, val_UPGRADE_STATUS};
    const aErr e =
        link->receivePacketOfLength(module->getModuleAddress(), match, sizeof match, length, reply);
    if (e != aErrTimeout) return e;
    // After a timeout, the count of dropped packets separates silence from a wrong answer. If
    // PREPARE waits for 5 bytes and only a 3-byte status is queued, other is not 0 and the result
    // is aErrInvalidOption.
    size_t other = 0;
    link->dropMatchingPackets(match, sizeof match, &other);
    if (other == 0) return aErrTimeout;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Status reply of another length than %d bytes.\n",
             int(length));
    return aErrInvalidOption;
}

// The first exchange of the loader phase. The load base in the reply is only logged; later steps
// do not depend on it.
aErr UpdaterEntity::LoaderInit()
{
    const uint8_t request[] = {val_UPGRADE_INIT};
    aErr e = sendUpgrade(sizeof request, request);
    if (e != aErrNone) return e;
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t got = 0;
    e = awaitReply(val_UPGRADE_INIT, reply, &got);
    if (e != aErrNone) return e;
    if (got < kInitReplyMin) return aErrPacket;
    const uint32_t base = BirdFile::GetInt(reply + 2);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", int(base), base);
    return aErrNone;
}

// Announces a block by its first four bytes, the address, and the low three bits of flags; the
// payload follows separately through LoaderTransfer or FirmwareTransfer. blockSize is written only
// on success. A timeout is returned as such, so that a caller can treat it differently from a
// refusal.
aErr UpdaterEntity::TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags,
                                    uint16_t& blockSize)
{
    if (!block || length < 4) return aErrParam;
    dropStaleStatus();
    const uint8_t request[] = {
        val_UPGRADE_PREPARE, uint8_t(flags & 0x07), block[0], block[1], block[2], block[3]};
    aErr e = sendUpgrade(sizeof request, request);
    if (e != aErrNone) return e;
    uint8_t reply[aPACKET_MAX_DATA];
    e = awaitStatus(kPrepareReplySize, reply);
    if (e != aErrNone && e != aErrInvalidOption) return e;
    // The error test has to come first, because reply is not filled when awaitStatus fails.
    if (e != aErrNone || reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    // High byte first: 04 00 means pieces of 1024 bytes. A size of 0 is passed on as it is, and
    // the firmware phase rejects it.
    const uint16_t size = uint16_t((reply[3] << 8) | reply[4]);
    blockSize = size;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Prepared block at %08X, flags %d, block size %d\n",
             BirdFile::GetInt(block), int(flags), int(size));
    return aErrNone;
}

aErr UpdaterEntity::rawTransfer(const uint8_t* data, uint32_t length, uint32_t& blocks,
                                uint32_t& sum)
{
    // A late acknowledgement of an earlier transfer must not count for this one.
    Link* link = module ? module->getLink() : nullptr;
    const uint8_t dataMatch[2] = {cmdUPGRADE, val_UPGRADE_DATA};
    if (link) link->dropMatchingPackets(dataMatch, sizeof dataMatch);

    uint8_t request[1 + DATA_CHUNK];
    request[0] = val_UPGRADE_DATA;
    uint32_t offset = 0;
    while (offset < length) {
        const uint32_t n = std::min(length - offset, DATA_CHUNK);
        std::memcpy(request + 1, data + offset, n);
        const aErr e = retryUnder(kChunkRule, [&](uint32_t) {
            const aErr sent = sendUpgrade(uint8_t(n + 1), request);
            if (sent != aErrNone) return Attempt::stop(sent);
            uint8_t reply[aPACKET_MAX_DATA];
            uint8_t got = 0;
            if (awaitReply(val_UPGRADE_DATA, reply, &got) != aErrNone || got < kDataReplyMin)
                return Attempt::stop(aErrPacket);
            if (reply[2] == n) return Attempt::done();
            Log::log(DEBUG_Network_FIRM,
                     "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", int(reply[2]),
                     int(n));
            return Attempt::retry(aErrInvalidOption);
        });
        if (e == aErrInvalidOption)
            Log::log(DEBUG_Network_FIRM,
                     "NETWORK: Transfer not accepted after %u sends, giving up the block.\n",
                     kChunkRule.attempts);
        if (e != aErrNone) return e;
        sum += sByteSum(data + offset, n);
        offset += n;
        ++blocks;
    }
    return aErrNone;
}

// Hands the whole range to setUEIBytes in one call instead of chunking it here. sum and blocks are
// set, not added to, and stay untouched on failure.
aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length,
                                               uint32_t& blocks, uint32_t& sum)
{
    const aErr e = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
    if (e != aErrNone) return e;
    sum = sByteSum(data, length);
    blocks = 1;
    return aErrNone;
}

// Asks the device for its sum of the piece just sent. It passes only when the status byte is 0 and
// both sums agree. No usable answer gives aErrPacket, while a refusal or a mismatch gives
// aErrInvalidOption.
aErr UpdaterEntity::verify(uint32_t sum)
{
    dropStaleStatus();
    const uint8_t request[] = {val_UPGRADE_SUM};
    sendUpgrade(sizeof request, request);
    uint8_t reply[aPACKET_MAX_DATA];
    if (awaitStatus(kSumReplySize, reply) != aErrNone) return aErrPacket;
    const uint32_t deviceSum = BirdFile::GetInt(reply + 3);
    if (reply[2] == 0 && deviceSum == sum) return aErrNone;
    Log::log(DEBUG_Always, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n",
             reply[2], sum, deviceSum);
    return aErrInvalidOption;
}

// The common path for loader and firmware data: one of the two transports, then the sum check when
// init asked for it. An error here keeps FirmwareTransfer from sending WRITE for the piece.
aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& blocks)
{
    uint32_t sum = 0;
    aErr e = useUEIData ? _block_transfer_uei_helper(data, length, blocks, sum)
                        : rawTransfer(data, length, blocks, sum);
    if (e != aErrNone) return e;
    if (!verifySum) return aErrNone;
    return verify(sum);
}

// Skips the four address bytes, which TransferPrepare has already sent. The rest goes as one
// transfer with one sum check, without the prepared block size and without WRITE.
aErr UpdaterEntity::LoaderTransfer(const uint8_t* block, uint32_t length)
{
    if (!block || length < 4) return aErrParam;
    uint32_t blocks = 0;
    return _block_transfer(block + 4, length - 4, blocks);
}

aErr UpdaterEntity::LoaderStart()
{
    const uint8_t request[] = {val_UPGRADE_LOAD};
    aErr e = sendUpgrade(sizeof request, request);
    if (e != aErrNone) return e;
    return AwaitLoaderStarted();
}

aErr UpdaterEntity::AwaitLoaderStarted()
{
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t got = 0;
    return awaitReply(val_UPGRADE_LOAD, reply, &got) == aErrNone ? aErrNone : aErrTimeout;
}

// Asks whether the module offers the UEI data option and, if so, switches _block_transfer to it.
// An error is harmless to the caller's choice: the raw path simply stays selected.
aErr UpdaterEntity::CheckUEIDataSupport()
{
    if (!module) return aErrConnection;
    const aErr e = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", int(e));
    if (e == aErrNone) useUEIData = true;
    return e;
}

// Enables pooled packets on the link only when the top bit of the feature word is set. A device
// without that bit is not an error: the link is left as it was and aErrNone is returned.
aErr UpdaterEntity::CheckPooledPacketsSupport()
{
    if (!module) return aErrConnection;
    SystemClass system;
    system.init(module, 0);
    uint32_t features = 0;
    const aErr e = system.getProtocolFeatures(&features);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", int(features),
             int(e));
    if (e != aErrNone) return e;
    if ((features & kPooledPacketsBit) == 0) return aErrNone;
    Link* link = module->getLink();
    if (!link) return aErrConnection;
    return link->enablePooledPackets(true);
}

// Commits the piece that was just transferred. count travels as 16 bits, high byte first, so 300
// is sent as 01 2C. FirmwareTransfer keeps within that range because its pieces never exceed the
// 16-bit blockSize.
aErr UpdaterEntity::FirmwareWrite(uint32_t count)
{
    dropStaleStatus();
    const uint8_t request[] = {val_UPGRADE_WRITE, uint8_t((count >> 8) & 0xFF),
                               uint8_t(count & 0xFF)};
    aErr e = sendUpgrade(sizeof request, request);
    if (e != aErrNone) return e;
    uint8_t reply[aPACKET_MAX_DATA];
    if (awaitStatus(kWriteReplySize, reply) != aErrNone || reply[2] != 0) return aErrInvalidOption;
    return aErrNone;
}

aErr UpdaterEntity::FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                                     EventReporter& events, uint32_t blockNumber,
                                     uint32_t blockCount)
{
    if (!block || length < 4 || blockSize == 0) return aErrParam;
    uint32_t remaining = length - 4;
    const uint8_t* cursor = block + 4;
    aErr e = aErrNone;
    events.progressStarted();
    while (remaining > 0 && e == aErrNone) {
        const uint32_t n = std::min<uint32_t>(remaining, blockSize);
        uint32_t blocks = 0;
        e = _block_transfer(cursor, n, blocks);
        if (e != aErrNone) break;
        remaining -= n;
        cursor += n;
        events.progress(length - remaining, length, blockNumber, blockCount);
        e = FirmwareWrite(n);
    }
    events.progressEnded();
    if (e != aErrNone) Log::log(DEBUG_Always, "NETWORK: Failed to transfer firmware\n");
    return e;
}

aErr UpdaterEntity::LoaderReboot(EventReporter& events)
{
    const char* const label = "Verifying Update";
    const uint8_t request[] = {val_UPGRADE_REBOOT};
    aErr result = sendUpgrade(sizeof request, request);
    if (result != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    // Behind a router the link stays up: one poll is all the wait.
    bool polled = false;
    const bool left = awaitUnder(
        WaitRule{rebootWaitMs, kRebootPollMs},
        [&] { return !module || !module->isConnected() || (linkPersists && polled); },
        [&] {
            polled = true;
            events.activity(true, label);
        });
    events.activity(false, label);
    if (!left) {
        // A device that never leaves did not take the new firmware.
        events.message(kLevelError,
                       "Device did not restart within %.1f seconds of the reboot request",
                       rebootWaitMs / 1000.0);
        return result != aErrNone ? result : aErrTimeout;
    }
    return result;
}
