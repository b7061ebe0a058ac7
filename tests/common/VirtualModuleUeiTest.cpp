// The virtual module's side of the object protocol, spoken to over a plain TCP socket with
// raw packets, so that the module is checked against the protocol and not against the
// product's own reading of it: system-entity gets and sets, byte arrays in chunks, error
// replies, information queries, the debug echo, I2C, stream samples and router mode.
#include "LoopbackPort.h"
#include "Process.h"
#include "TestSupport.h"
#include "VirtualModule.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

using namespace testsupport;

namespace {

using Bytes = std::vector<uint8_t>;

// The wire as these tests read it.
constexpr uint8_t kSync = 0xAD;
// Takes the place of a module address on the wire. Its one data byte turns routing on (1) or off
// (0), and no answer to it is expected, so the tests use send() for it and not ask().
constexpr uint8_t kForceRoute = 0xAF;
constexpr uint8_t kSystem = 3;
constexpr uint8_t kI2c = 8;
constexpr uint8_t kDebug = 23;
constexpr uint8_t kInfo = 73;
constexpr uint8_t kStore = 92;
constexpr uint8_t kStream = 93;
constexpr uint8_t kScratch = 0xF2; // the lab's entity of every value type
// The operation sits in the top two bits of the option byte, which leaves options the range 0 to
// 63. kAck is both bits together, so kGet | kSet in one byte reads as an acknowledgement.
constexpr uint8_t kGet = 0x40;
constexpr uint8_t kSet = 0x80;
constexpr uint8_t kAck = 0xC0;
// A flag of the third byte, whose low bits carry the entity index: kRequest | 1 addresses index 1.
constexpr uint8_t kRequest = 0x20;
// Same value as kGet, but in the third byte, not in the option byte.
constexpr uint8_t kStreamFlag = 0x40;
constexpr uint8_t kErrorFlag = 0x80;
// Belongs to the byte that ends every chunk; the low seven bits of that byte are the chunk's
// number.
constexpr uint8_t kMore = 0x80;
// Value bytes in a full chunk. With three header bytes before them and the chunk byte after them,
// the packet's data comes to 28 bytes.
constexpr size_t kChunk = 24;
// Or'ed with the error code in the status byte of an I2C reply. I2C errors come this way and not
// with kErrorFlag.
constexpr uint8_t kI2cError = 0x80;

// System options.
enum : uint8_t {
    kModule = 1,
    kRouter = 2,
    kHeartbeat = 3,
    kLed = 4,
    kBootSlot = 6,
    kVersion = 7,
    kModel = 8,
    kSerial = 9,
    kSave = 10,
    kReset = 11,
    kBaseAddress = 14,
    kSoftwareOffset = 15,
    kRouteToMe = 20,
    kUptime = 22,
    kPowerBehavior = 30,
    kPowerConfig = 31,
    kName = 32,
    kPowerLimitMax = 34,
    kFactoryReset = 37,
    kLinkInterface = 38,
    kFingerprint = 39,
    kLedMaxBrightness = 42,
    kBuild = 43,
    kFeatures = 45,
};

// Error codes.
enum : uint8_t {
    kErrParam = 2,
    kErrIO = 6,
    kErrMode = 7,
    kErrPermission = 12,
    kErrRange = 13,
    kErrSize = 14,
    kErrPacket = 24,
    kErrIndexRange = 26,
    kErrShortCommand = 27,
    kErrInvalidEntity = 28,
    kErrInvalidOption = 29,
};

// Bounds the read of a packet's two header bytes and, separately, the read of its data.
constexpr int kReplyMs = 5000;
constexpr uint8_t kRouterAddress = 4;

// (Appending byte by byte: GCC 12 at -O3 warns about vector::insert into these small vectors.)
Bytes wire(uint8_t address, const Bytes& data)
{
    // The length byte counts the data only, not itself or the address: wire(4, {23}) gives {4, 1,
    // 23}. It is a single byte, so the data must stay below 256 bytes.
    Bytes out = {address, uint8_t(data.size())};
    for (uint8_t b : data) out.push_back(b);
    return out;
}

Bytes be32(uint32_t v)
{
    // Multi-byte values travel with the highest byte first: 0x2E000007 becomes 2E 00 00 07.
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// `a` is taken by value, so the caller's bytes stay as they are and a braced list can be passed as
// the start.
Bytes concat(Bytes a, const Bytes& b)
{
    for (uint8_t byte : b) a.push_back(byte);
    return a;
}

Bytes get(uint8_t option)
{
    // For option 7 this is {3, 0x47, 0x20}: class, option with the get bit, request flag with
    // index 0.
    return {kSystem, uint8_t(option | kGet), kRequest};
}
Bytes set(uint8_t option, const Bytes& value = {})
{
    // Without a value this is the form of a call, such as save or reset.
    return concat({kSystem, uint8_t(option | kSet), kRequest}, value);
}
Bytes value(uint8_t option, const Bytes& v)
{
    // A plain third byte of 0 means index 0 and no error, and the option byte carries no operation
    // bits in an answer to a get.
    return concat({kSystem, option, 0}, v);
}
Bytes ack(uint8_t option, uint8_t command = kSystem)
{
    return {command, uint8_t(option | kAck), 0};
}
Bytes error(uint8_t option, uint8_t code, uint8_t command = kSystem)
{
    // `option` goes out as given. A failed get is answered with the bare option, while for a
    // failed set the caller passes option | kAck: error(kLed | kAck, kErrShortCommand) is {3,
    // 0xC4, 0x80, 27}.
    return {command, option, kErrorFlag, code};
}

// The chunks of a byte array as the protocol cuts them, with the header of `option`.
std::vector<Bytes> chunks(uint8_t header0, uint8_t header1, const Bytes& bytes)
{
    std::vector<Bytes> out;
    size_t done = 0;
    // The body runs at least once, so an empty array still makes one chunk, without value bytes
    // and with a final byte of 0.
    do {
        const size_t n = std::min(kChunk, bytes.size() - done);
        Bytes c = {kSystem, header0, header1};
        c.insert(c.end(), bytes.begin() + long(done), bytes.begin() + long(done + n));
        done += n;
        // out.size() is the number of the chunk being built, as it is not yet in the list. 60
        // bytes are cut into 24, 24 and 12 and end in 0x80, 0x81 and 0x02. The number wraps after
        // 127, so chunk 128 is numbered 0 again.
        c.push_back(uint8_t((done < bytes.size() ? kMore : 0) | (out.size() & 0x7F)));
        out.push_back(c);
    } while (done < bytes.size());
    return out;
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Samples of the system and the scratch entity, the ones the module streams (other commands,
// such as I2C or information replies, may have that bit set in their third byte).
bool isStreamSample(const Bytes& packet)
{
    // The size is tested first, so an empty or short packet is never indexed. An option byte below
    // 64 has no operation bits, which keeps acknowledgements out.
    return packet.size() > 6 && (packet[2] == kSystem || packet[2] == kScratch) && packet[3] < 64 &&
           (packet[4] & kStreamFlag);
}

// A module on a free port and one raw TCP connection to it.
struct VirtualModuleUei : ::testing::Test {
    VirtualModule module;
    // Stays -1 until start() has connected, so TearDown() closes only a socket that was opened.
    int fd = -1;
    std::vector<Bytes> samples; // stream samples met while waiting for replies

    // Each test calls this itself, since the options differ. The ASSERTs need a void function, and
    // a failing one leaves only start(), not the calling test.
    void start(std::vector<std::string> options = {})
    {
        options.push_back("--no-pty");
        ASSERT_TRUE(module.start(options));
        fd = connectLoopback(module.port);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        if (fd >= 0) close(fd);
    }
    // Does not wait for an answer, so a test can send several chunks, or a request that is to stay
    // unanswered.
    void send(uint8_t address, const Bytes& data)
    {
        const Bytes w = wire(address, data);
        ASSERT_TRUE(writeAll(fd, w.data(), w.size()));
    }
    // The next packet in wire form; empty when none comes in time.
    Bytes receive()
    {
        uint8_t header[2];
        if (!readExactly(fd, header, 2, kReplyMs)) return {};
        Bytes packet(header, header + 2);
        // Growing the vector keeps the two header bytes in front, so positions in a received
        // packet are two higher than in the data that was sent.
        packet.resize(2 + header[1]);
        // A length of 0 is a complete packet (the answer to a sync query is one), so there is no
        // second read for it.
        if (header[1] && !readExactly(fd, packet.data() + 2, header[1], kReplyMs)) return {};
        return packet;
    }
    // The next packet that is not a stream sample (samples are kept).
    Bytes reply()
    {
        for (;;) {
            Bytes p = receive();
            // The empty packet of a timeout is not a sample either, so this also ends the loop
            // when nothing arrives.
            if (!isStreamSample(p)) return p;
            samples.push_back(p);
        }
    }
    // The next stream sample of this option (earlier ones of other options are passed over);
    // empty when none comes in time.
    Bytes awaitSample(uint8_t command, uint8_t option)
    {
        for (;;) {
            for (auto it = samples.begin(); it != samples.end(); ++it) {
                if ((*it)[2] != command || (*it)[3] != option) continue;
                // Copied before the erase, which invalidates `it`. The erase takes the match and
                // everything before it, so the next call continues with later samples; the loops
                // over sub-indexes depend on that order.
                const Bytes sample = *it;
                samples.erase(samples.begin(), it + 1);
                return sample;
            }
            // Nothing kept matches, so these samples are dropped and the next pass looks only at
            // the newly received one.
            samples.clear();
            const Bytes p = receive();
            if (p.empty()) return {};
            EXPECT_TRUE(isStreamSample(p)) << "only samples are due";
            samples.push_back(p);
        }
    }
    Bytes ask(uint8_t address, const Bytes& data)
    {
        send(address, data);
        return reply();
    }
    // True when nothing was sent before the answer to an echo: an echo goes out at once, so
    // whatever the module answered to earlier requests would come first.
    bool nothingPending()
    {
        const Bytes echo = {kCmdEcho, 0x5A};
        // reply() sets stream samples aside, so a running stream does not count as pending. A
        // timeout gives an empty packet, which differs from the echo and makes this false.
        return ask(kModuleAddress, echo) == wire(kModuleAddress, echo);
    }
};

// --- the system entity ---

const ModuleIdentity kIdentity = {6, 0x2181F0EE, 13, "2.14.7", 1234, "bench", 0x80000000};

// A request and the reply expected for it, both without address and length; wire() adds those when
// the case is run. `what` names the case in a failure message.
struct GetCase {
    const char* what;
    Bytes request;
    Bytes reply;
};

TEST_F(VirtualModuleUei, SystemGetsAnswerWithTheIdentity)
{
    std::vector<std::string> options = identityOptions(kIdentity);
    // Gives each of the four words a value of its own, so that a wrong sub-index order shows.
    options.insert(options.end(), {"--fingerprint", "A0,B1,C2,D3"});
    start(options);
    // 2.14.7 is expected as 0x2E000007: 2 and 14 (E) are the first two hex digits and 7 is at the
    // low end.
    const GetCase cases[] = {
        {"module address", get(kModule), value(kModule, {6})},
        {"router address", get(kRouter), value(kRouter, {6})},
        {"base address", get(kBaseAddress), value(kBaseAddress, {6})},
        {"version, legacy layout", get(kVersion), value(kVersion, be32(0x2E000007))},
        {"model", get(kModel), value(kModel, {13})},
        {"serial number", get(kSerial), value(kSerial, be32(0x2181F0EE))},
        {"build", get(kBuild), value(kBuild, be32(1234))},
        {"protocol features", get(kFeatures), value(kFeatures, be32(0x80000000))},
        {"fingerprint sub-index 0: the last word", concat(get(kFingerprint), {0}),
         value(kFingerprint, be32(0xD3))},
        {"fingerprint sub-index 3: the first word", concat(get(kFingerprint), {3}),
         value(kFingerprint, be32(0xA0))},
    };
    // The identity moves the module to address 6, so kModuleAddress would not reach it here.
    for (const GetCase& c : cases) EXPECT_EQ(ask(6, c.request), wire(6, c.reply)) << c.what;
    // A packet without data to the sync address asks who is there; the answer is just as empty and
    // carries the module's own address.
    EXPECT_EQ(ask(kSync, {}), wire(6, {}));
}

TEST_F(VirtualModuleUei, SystemSetsAreAcknowledgedAndReadBack)
{
    start();
    const struct {
        uint8_t option;
        Bytes value;
    } cases[] = {
        {kRouter, {8}},        {kHeartbeat, {50}},         {kLed, {0}},
        {kBootSlot, {1}},      {kSoftwareOffset, {2}},     {kPowerBehavior, {1}},
        {kLinkInterface, {1}}, {kLedMaxBrightness, {128}}, {kPowerLimitMax, be32(1000000)},
    };
    // The first case sets the router address to 8, yet the later ones still go to kModuleAddress:
    // the setting does not move the module.
    for (const auto& c : cases) {
        EXPECT_EQ(ask(kModuleAddress, set(c.option, c.value)), wire(kModuleAddress, ack(c.option)))
            << int(c.option);
        EXPECT_EQ(ask(kModuleAddress, get(c.option)),
                  wire(kModuleAddress, value(c.option, c.value)))
            << int(c.option);
    }
}

TEST_F(VirtualModuleUei, SaveResetAndFactoryResetKeepOrRestoreSettings)
{
    start();
    auto led = [&] { return ask(kModuleAddress, get(kLed)); };
    auto setLed = [&](uint8_t v) { return ask(kModuleAddress, set(kLed, {v})); };
    ASSERT_EQ(led(), wire(kModuleAddress, value(kLed, {1}))); // as it left the factory
    EXPECT_EQ(setLed(0), wire(kModuleAddress, ack(kLed)));
    EXPECT_EQ(ask(kModuleAddress, set(kSave)), wire(kModuleAddress, ack(kSave)));
    // Set but not saved. The 0 read after the reset can therefore come only from the save, not
    // from a value that merely survived in use.
    EXPECT_EQ(setLed(7), wire(kModuleAddress, ack(kLed)));
    EXPECT_EQ(ask(kModuleAddress, set(kReset)), wire(kModuleAddress, ack(kReset)));
    EXPECT_EQ(led(), wire(kModuleAddress, value(kLed, {0}))) << "a reset keeps what was saved";
    // Again a value that is not saved, so that the store load has something to undo.
    EXPECT_EQ(setLed(9), wire(kModuleAddress, ack(kLed)));
    const Bytes load = {kStore, 2 | kSet, kRequest, 0, 0, 3, 0};
    EXPECT_EQ(ask(kModuleAddress, load), wire(kModuleAddress, ack(2, kStore)));
    EXPECT_EQ(led(), wire(kModuleAddress, value(kLed, {0}))) << "a store load, too";
    // The saved 0 must give way as well: the LED reads 1 afterwards, as it did at the start.
    EXPECT_EQ(ask(kModuleAddress, set(kFactoryReset)), wire(kModuleAddress, ack(kFactoryReset)));
    EXPECT_EQ(led(), wire(kModuleAddress, value(kLed, {1})));
}

TEST_F(VirtualModuleUei, NameTravelsInChunksBothWays)
{
    start();
    const std::vector<Bytes> initial = chunks(kName, 0, text(kModuleName));
    // The tests that compare a name with element [0] of its chunks rely on the name fitting into
    // one chunk.
    ASSERT_EQ(initial.size(), 1u);
    EXPECT_EQ(ask(kModuleAddress, get(kName)), wire(kModuleAddress, initial[0]));
    // The lengths sit on the edges of the cutting: 0 still makes one chunk, 24 fills it exactly,
    // 25 spills one byte into a second and 49 into a third. 4096 bytes take 171 chunks, which
    // carries the chunk number past its wrap at 128.
    for (size_t length :
         {size_t(0), size_t(1), size_t(24), size_t(25), size_t(49), size_t(1001), size_t(4096)}) {
        Bytes name(length);
        // The letters repeat every 26 bytes but a chunk holds 24, so neighbouring chunks differ:
        // the first starts with 'a', the second with 'y'. Swapped or repeated chunks would not
        // compare equal.
        for (size_t i = 0; i < length; ++i) name[i] = uint8_t('a' + i % 26);
        const std::vector<Bytes> out = chunks(kName | kSet, kRequest, name);
        for (const Bytes& c : out) send(kModuleAddress, c);
        EXPECT_EQ(reply(), wire(kModuleAddress, ack(kName))) << length << " bytes: one ack";
        send(kModuleAddress, get(kName));
        for (const Bytes& c : chunks(kName, 0, name))
            ASSERT_EQ(reply(), wire(kModuleAddress, c)) << length << " bytes";
        // The last chunk ends the reply, and no acknowledgement for a single chunk of the set
        // turns up late.
        EXPECT_TRUE(nothingPending()) << length << " bytes";
    }
}

TEST_F(VirtualModuleUei, ScratchEntityCarriesEveryValueTypeBothWays)
{
    start();
    const struct {
        uint8_t option;
        Bytes sub; // empty, or the sub-index
        // What a fresh module holds. For sub-indexed 16-bit and 32-bit options it is a base plus
        // the sub-index: 0x1234 at sub-index 2 gives 0x1236.
        Bytes initial;
        Bytes next;
    } cases[] = {
        {1, {}, {0x12}, {0xA5}},
        {2, {}, {0x12, 0x34}, {0xBE, 0xEF}},
        {3, {}, be32(0x12345678), be32(0xCAFEF00D)},
        {5, {7}, {0x19}, {0x01}},
        {6, {2}, {0x12, 0x36}, {0x80, 0x00}},
        {7, {0}, be32(0x12345678), be32(0xFFFFFFFF)},
    };
    for (const auto& c : cases) {
        // The sub-index follows the three header bytes in the request; the reply does not repeat
        // it.
        const Bytes getRequest = concat({kScratch, uint8_t(c.option | kGet), kRequest}, c.sub);
        const Bytes reply = {kScratch, c.option, 0};
        EXPECT_EQ(ask(kModuleAddress, getRequest), wire(kModuleAddress, concat(reply, c.initial)))
            << int(c.option);
        // In a set the sub-index comes before the value: option 6 with sub-index 2 sends F2 86 20
        // 02 80 00.
        const Bytes setRequest =
            concat(concat({kScratch, uint8_t(c.option | kSet), kRequest}, c.sub), c.next);
        EXPECT_EQ(ask(kModuleAddress, setRequest), wire(kModuleAddress, ack(c.option, kScratch)))
            << int(c.option);
        EXPECT_EQ(ask(kModuleAddress, getRequest), wire(kModuleAddress, concat(reply, c.next)))
            << int(c.option);
    }
    // The last case has just written FFFFFFFF to sub-index 0 of this option. Sub-index 1 must
    // still hold its initial 0x12345678 + 1.
    const Bytes otherSub = {kScratch, 7 | kGet, kRequest, 1};
    EXPECT_EQ(ask(kModuleAddress, otherSub),
              wire(kModuleAddress, {kScratch, 7, 0, 0x12, 0x34, 0x56, 0x79}))
        << "each sub-index keeps its own value";
    // One past the end: the table above reaches sub-index 7 of the same option.
    const Bytes subEight = {kScratch, 5 | kGet, kRequest, 8};
    EXPECT_EQ(ask(kModuleAddress, subEight),
              wire(kModuleAddress, error(5, kErrIndexRange, kScratch)));
}

struct ErrorCase {
    const char* what;
    Bytes request;
    Bytes reply;
};

TEST_F(VirtualModuleUei, MalformedRequestsGetErrorRepliesWithTheirCode)
{
    start();
    // Failed gets echo the bare option, failed sets the option with kAck, and the index stays in
    // the low bits next to kErrorFlag. A value that is too short gives kErrShortCommand, one that
    // is too long kErrSize. All cases share one module, so each also shows that the one before it
    // left the module answering.
    const ErrorCase cases[] = {
        {"unknown option, get", get(5), error(5, kErrInvalidOption)},
        {"unknown option, set", set(5, {1}), error(5 | kAck, kErrInvalidOption)},
        {"index out of range",
         {kSystem, kVersion | kGet, kRequest | 1},
         {kSystem, kVersion, kErrorFlag | 1, kErrIndexRange}},
        {"8-bit set without a value", set(kLed), error(kLed | kAck, kErrShortCommand)},
        {"8-bit set with two bytes", set(kLed, {1, 2}), error(kLed | kAck, kErrSize)},
        {"32-bit set with two bytes", set(kPowerLimitMax, {1, 2}),
         error(kPowerLimitMax | kAck, kErrShortCommand)},
        {"set of a read-only option", set(kSerial, be32(1)), error(kSerial | kAck, kErrPermission)},
        {"get of a call", get(kSave), error(kSave, kErrMode)},
        {"call with a value", set(kSave, {1}), error(kSave | kAck, kErrSize)},
        {"get with a stray byte", concat(get(kVersion), {0}), error(kVersion, kErrSize)},
        {"fingerprint without sub-index", get(kFingerprint), error(kFingerprint, kErrShortCommand)},
        {"fingerprint sub-index 4", concat(get(kFingerprint), {4}),
         error(kFingerprint, kErrIndexRange)},
        {"odd router address", set(kRouter, {5}), error(kRouter | kAck, kErrRange)},
        {"route-to-me of 2", set(kRouteToMe, {2}), error(kRouteToMe | kAck, kErrRange)},
        {"get of route-to-me", get(kRouteToMe), error(kRouteToMe, kErrMode)},
        {"request flag missing", {kSystem, kVersion | kGet, 0}, error(kVersion, kErrPacket)},
        {"two bytes only", {kSystem, kVersion | kGet}, error(kVersion, kErrShortCommand)},
        {"no such entity", {50, 1 | kGet, kRequest}, error(1, kErrInvalidEntity, 50)},
        {"chunk out of sequence",
         {kSystem, kName | kSet, kRequest, 'a', 1},
         error(kName | kAck, kErrPacket)},
        {"power config not in words",
         {kSystem, kPowerConfig | kSet, kRequest, 1, 2, 3, 0},
         error(kPowerConfig | kAck, kErrSize)},
        {"store of another entity",
         {kStore, kSet, kRequest, 0, 0, 8, 0},
         error(kAck, kErrInvalidEntity, kStore)},
        {"stream key of another module",
         {kStream, 1 | kSet, kRequest, 8, kSystem, kUptime, 0},
         error(1 | kAck, kErrRange, kStream)},
    };
    for (const ErrorCase& c : cases)
        EXPECT_EQ(ask(kModuleAddress, c.request), wire(kModuleAddress, c.reply)) << c.what;
}

TEST_F(VirtualModuleUei, ByteArrayFailuresAnswerOnceAtTheLastChunk)
{
    start();
    const Bytes big(kChunk * 171 + 1, 'x'); // one chunk longer than the module keeps
    // The array is 4105 bytes in 172 chunks, and they are all sent before the single reply is
    // read.
    for (const Bytes& c : chunks(kName | kSet, kRequest, big)) send(kModuleAddress, c);
    EXPECT_EQ(reply(), wire(kModuleAddress, error(kName | kAck, kErrSize)));
    std::vector<Bytes> skipped = chunks(kName | kSet, kRequest, Bytes(60, 'y'));
    // 60 bytes make chunks 0, 1 and 2; without the middle one the numbers jump from 0 to 2.
    skipped.erase(skipped.begin() + 1);
    for (const Bytes& c : skipped) send(kModuleAddress, c);
    EXPECT_EQ(reply(), wire(kModuleAddress, error(kName | kAck, kErrPacket)));
    // Neither of the two failed sets may have answered an earlier chunk too.
    EXPECT_TRUE(nothingPending());
    EXPECT_EQ(ask(kModuleAddress, get(kName)),
              wire(kModuleAddress, chunks(kName, 0, text(kModuleName))[0]))
        << "a failed set changes nothing";
}

// --- faults for the object layer's tests ---

TEST_F(VirtualModuleUei, InjectedErrorRepliesCarryTheGivenCode)
{
    // Each value is option:code: 9 is kSerial and 32 is kName, with 6 being kErrIO. The code 0
    // checks that the error flag alone makes a reply an error.
    start({"--fail-option", "9:0", "--fail-option", "32:6"});
    EXPECT_EQ(ask(kModuleAddress, get(kSerial)), wire(kModuleAddress, error(kSerial, 0)));
    // 30 bytes are two chunks, yet the injected error also comes once, in place of the
    // acknowledgement.
    for (const Bytes& c : chunks(kName | kSet, kRequest, Bytes(30, 'n'))) send(kModuleAddress, c);
    EXPECT_EQ(reply(), wire(kModuleAddress, error(kName | kAck, kErrIO)));
    EXPECT_EQ(ask(kModuleAddress, get(kModel)),
              wire(kModuleAddress, value(kModel, {kModuleModel})));
}

// Option 7 is kVersion. Its get is sent without waiting, then an echo is asked for: the echo's
// answer arrives first and the held reply follows it, so a client cannot pair replies with
// requests by order alone.
TEST_F(VirtualModuleUei, HeldOptionIsOvertakenByTheNextRequest)
{
    start({"--hold-option", "7"});
    send(kModuleAddress, get(kVersion));
    const Bytes echo = {kCmdEcho, 1};
    EXPECT_EQ(ask(kModuleAddress, echo), wire(kModuleAddress, echo));
    EXPECT_EQ(reply(), wire(kModuleAddress, value(kVersion, be32(kModuleVersion))));
}

TEST_F(VirtualModuleUei, DroppedChunkIsLeftOutOfByteArrayReplies)
{
    start({"--drop-chunk", "1"});
    // Three chunks, numbered from 0, so dropping number 1 leaves a gap in the middle and keeps the
    // final chunk that ends the array.
    const Bytes name(60, 'd');
    for (const Bytes& c : chunks(kName | kSet, kRequest, name)) send(kModuleAddress, c);
    // The option affects only what the module sends: the set arrives whole and is acknowledged.
    ASSERT_EQ(reply(), wire(kModuleAddress, ack(kName)));
    const std::vector<Bytes> expected = chunks(kName, 0, name);
    send(kModuleAddress, get(kName));
    EXPECT_EQ(reply(), wire(kModuleAddress, expected[0]));
    EXPECT_EQ(reply(), wire(kModuleAddress, expected[2]));
    EXPECT_TRUE(nothingPending());
}

TEST_F(VirtualModuleUei, SyncQueryCanBeAnsweredWithAnotherAddress)
{
    start({"--sync-address", "8"});
    EXPECT_EQ(ask(kSync, {}), wire(8, {}));
    // Only the answer to the sync query is changed. The module still listens at its own address
    // and reports that one.
    EXPECT_EQ(ask(kModuleAddress, get(kModule)), wire(kModuleAddress, value(kModule, {4})));
}

// --- information queries and the debug echo ---

TEST_F(VirtualModuleUei, InformationQueriesAnswer)
{
    // 305419896 is 0x12345678, four different bytes that show the byte order of the reply.
    start({"--build", "305419896"});
    // A query of kind 1 ends in the access asked about: kGet, kSet or 0 for mere existence. The
    // reply repeats the query with that byte replaced by 0 for yes or by the error code such an
    // access would meet. Kinds 4 to 6 append their answer to the query.
    const GetCase cases[] = {
        {"build", {kInfo, 0xFF}, {kInfo, 0xFF, 0x12, 0x34, 0x56, 0x78}},
        {"name can be set", {kInfo, 1, kSystem, kName, 0, kSet}, {kInfo, 1, kSystem, kName, 0, 0}},
        {"version can be read",
         {kInfo, 1, kSystem, kVersion, 0, kGet},
         {kInfo, 1, kSystem, kVersion, 0, 0}},
        {"version exists",
         {kInfo, 1, kSystem, kVersion, 0, 0},
         {kInfo, 1, kSystem, kVersion, 0, 0}},
        {"version cannot be set",
         {kInfo, 1, kSystem, kVersion, 0, kSet},
         {kInfo, 1, kSystem, kVersion, 0, kErrPermission}},
        {"reset cannot be read",
         {kInfo, 1, kSystem, kReset, 0, kGet},
         {kInfo, 1, kSystem, kReset, 0, kErrMode}},
        {"no option 5", {kInfo, 1, kSystem, 5, 0, 0}, {kInfo, 1, kSystem, 5, 0, kErrInvalidOption}},
        {"no system entity 1",
         {kInfo, 1, kSystem, kVersion, 1, 0},
         {kInfo, 1, kSystem, kVersion, 1, kErrIndexRange}},
        {"I2C has no UEI", {kInfo, 1, kI2c, 0, 0, 0}, {kInfo, 1, kI2c, 0, 0, kErrInvalidEntity}},
        {"no upgrade entity",
         {kInfo, 1, 95, 10, 0, kSet},
         {kInfo, 1, 95, 10, 0, kErrInvalidEntity}},
        {"get and set at once",
         {kInfo, 1, kSystem, kName, 0, kGet | kSet},
         {kInfo, 1, kSystem, kName, 0, kErrParam}},
        {"stream control exists", {kInfo, 1, kStream, 1, 0, kSet}, {kInfo, 1, kStream, 1, 0, 0}},
        {"one system entity", {kInfo, 4, kSystem}, {kInfo, 4, kSystem, 1}},
        {"one I2C entity", {kInfo, 4, kI2c}, {kInfo, 4, kI2c, 1}},
        {"no entity of class 9", {kInfo, 4, 9}, {kInfo, 4, 9, 0}},
        {"sub-class 0", {kInfo, 5, kSystem, 0}, {kInfo, 5, kSystem, 0, 1}},
        {"no sub-class 1", {kInfo, 5, kSystem, 1}, {kInfo, 5, kSystem, 1, 0}},
        {"system group", {kInfo, 6, kSystem, 0}, {kInfo, 6, kSystem, 0, 1}},
        {"I2C group", {kInfo, 6, kI2c, 0}, {kInfo, 6, kI2c, 0, 2}},
    };
    for (const GetCase& c : cases)
        EXPECT_EQ(ask(kModuleAddress, c.request), wire(kModuleAddress, c.reply)) << c.what;
    send(kModuleAddress, {kInfo, 0xFF, 0}); // not a query it knows: no answer
    // The echo proves the silence without waiting for a timeout.
    EXPECT_TRUE(nothingPending());
}

TEST_F(VirtualModuleUei, DebugEchoesEveryLength)
{
    start();
    // With the command byte, 27 more bytes make 28 bytes of data, as many as a full chunk packet
    // has.
    for (size_t length = 0; length <= 27; ++length) {
        Bytes data = {kDebug};
        // 37 is odd, so the low bytes of its multiples do not repeat within a packet (7 * 37 = 259
        // gives 3), and a lost or moved byte shows.
        for (size_t i = 0; i < length; ++i) data.push_back(uint8_t(i * 37));
        EXPECT_EQ(ask(kModuleAddress, data), wire(kModuleAddress, data)) << length;
    }
}

// --- router mode ---

const ModuleIdentity kLeft = {6, 0x2181F0EE, 13, "2.15.0", 1111, "left"};
// Address 174 is 0xAE, one above the sync byte 0xAD. This device is also the one whose serial
// number query is expected to fail, with kErrIO.
const ModuleIdentity kOdd = {174, 0x2181F0F0, 17, "2.10.3", 2222, "next to 0xAD", 0, kErrIO};

// Describes both bus devices to the module, which then plays the router in front of them at
// kRouterAddress.
std::vector<std::string> routerOptions()
{
    std::vector<std::string> options = busDeviceOptions(kLeft);
    const std::vector<std::string> odd = busDeviceOptions(kOdd);
    options.insert(options.end(), odd.begin(), odd.end());
    return options;
}

// After the class come the bus, the device address, the count of bytes and the speed, then the
// bytes themselves. The count is taken from `bytes`; the case with a wrong count builds its packet
// by hand.
Bytes i2cWrite(uint8_t address, const Bytes& bytes, uint8_t speed = 3)
{
    return concat({kI2c, 0, address, uint8_t(bytes.size()), speed}, bytes);
}
Bytes i2cRead(uint8_t address, uint8_t length)
{
    // The low bit of the address marks a read, so device 6 is read as 7 and the reply carries 7 as
    // well.
    return {kI2c, 0, uint8_t(address | 1), length, 3};
}

TEST_F(VirtualModuleUei, I2cFindsTheBusDevicesAndReachesTheirRegisters)
{
    start(routerOptions());
    std::vector<int> answering;
    // Device addresses are even because the low bit marks a read. The router's own address is left
    // out of the scan.
    for (int address = 2; address <= 252; address += 2) {
        if (address == kRouterAddress) continue;
        const Bytes r = ask(kRouterAddress, i2cWrite(uint8_t(address), {0, 0}));
        // Two wire bytes and five of I2C reply, the last of which is the status; 0 there means the
        // device answered.
        ASSERT_EQ(r.size(), 7u) << address;
        if (r[6] == 0) answering.push_back(address);
    }
    EXPECT_EQ(answering, (std::vector<int>{6, 174}));
    // The order matters, as a device's register pointer moves on with each access: 1, 2, 3 are
    // written from register 0x10, the pointer is put back, and then they are read. The other
    // device gives 1 and 2, then continues with 3 to 25. 23 bytes is the longest read: with five
    // bytes in front they fill 28, and 24 are refused.
    const GetCase cases[] = {
        {"write", i2cWrite(6, {0x10, 1, 2, 3}), {kI2c, 0, 6, 0, 0}},
        {"set the pointer", i2cWrite(6, {0x10}), {kI2c, 0, 6, 0, 0}},
        {"read back", i2cRead(6, 3), {kI2c, 0, 7, 3, 0, 1, 2, 3}},
        // The scan's write {0, 0} left this device's pointer at register 1.
        {"another device's registers", i2cRead(174, 2), {kI2c, 0, 175, 2, 0, 1, 2}},
        {"read of 23 bytes", i2cRead(174, 23),
         concat({kI2c, 0, 175, 23, 0}, {3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                        15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25})},
        {"read of 24 bytes", i2cRead(174, 24), {kI2c, 0, 175, 0, kI2cError | kErrSize}},
        {"nobody at 8", i2cRead(8, 1), {kI2c, 0, 9, 0, kI2cError | 3}},
        {"speed 4", i2cWrite(6, {0}, 4), {kI2c, 0, 6, 0, kI2cError | kErrRange}},
        {"length byte wrong", {kI2c, 0, 6, 2, 3, 0}, {kI2c, 0, 6, 0, kI2cError | kErrSize}},
        {"second bus", {kI2c, 1, 6, 0, 3}, {kI2c, 1, 6, 0, kI2cError | kErrIndexRange}},
        {"pull-up", {kI2c, 0, 1, 1}, {kI2c, 0, 1, 0, 0}},
    };
    for (const GetCase& c : cases)
        EXPECT_EQ(ask(kRouterAddress, c.request), wire(kRouterAddress, c.reply)) << c.what;
}

TEST_F(VirtualModuleUei, RouterAnswersForEachBusDeviceWithItsOwnIdentity)
{
    start(routerOptions());
    // send() and not ask(), which would wait out the timeout for a reply that is not due.
    send(6, get(kSerial));
    EXPECT_TRUE(nothingPending()) << "bus devices are silent until routing is on";

    send(kForceRoute, {1});
    const struct {
        const ModuleIdentity& id;
        // The packed form expected on the wire. 2.15.0 becomes 0x2F020F00, where the lower three
        // bytes repeat 2, 15 and 0; 2.10.3 becomes 0x2A000003, with only the 3 below the first two
        // digits.
        uint32_t version;
    } devices[] = {{kLeft, 0x2F020F00}, {kOdd, 0x2A000003}};
    for (const auto& d : devices) {
        const uint8_t a = d.id.address;
        // A device set up with a serial error answers that one query with the error and the others
        // below as usual.
        if (d.id.serialError) {
            EXPECT_EQ(ask(a, get(kSerial)), wire(a, error(kSerial, d.id.serialError)));
        } else {
            EXPECT_EQ(ask(a, get(kSerial)), wire(a, value(kSerial, be32(d.id.serial))));
        }
        EXPECT_EQ(ask(a, get(kModule)), wire(a, value(kModule, {a})));
        // Every bus device names the router as its router, not itself.
        EXPECT_EQ(ask(a, get(kRouter)), wire(a, value(kRouter, {kRouterAddress})));
        EXPECT_EQ(ask(a, get(kModel)), wire(a, value(kModel, {d.id.model})));
        EXPECT_EQ(ask(a, get(kVersion)), wire(a, value(kVersion, be32(d.version))));
        EXPECT_EQ(ask(a, {kInfo, 0xFF}), wire(a, concat({kInfo, 0xFF}, be32(d.id.build))));
        EXPECT_EQ(ask(a, get(kName)), wire(a, chunks(kName, 0, text(d.id.name))[0]));
    }
    // Routing adds the bus devices; the router still answers for itself.
    EXPECT_EQ(ask(kRouterAddress, get(kSerial)),
              wire(kRouterAddress, value(kSerial, be32(kModuleSerial))));

    send(kForceRoute, {0});
    send(6, get(kModel));
    EXPECT_TRUE(nothingPending()) << "force route 0 ends routing";
    EXPECT_EQ(ask(kRouterAddress, set(kRouteToMe, {1})), wire(kRouterAddress, ack(kRouteToMe)));
    EXPECT_EQ(ask(6, get(kModel)), wire(6, value(kModel, {13}))) << "so does route-to-me 1";
}

// --- streams ---

TEST_F(VirtualModuleUei, SubscribedOptionsStreamSamples)
{
    // Samples every 20 ms keep the waits short. The fingerprint words are 0x11 apart, so the loop
    // below can compute each of them.
    start({"--stream-ms", "20", "--fingerprint", "A0,B1,C2,D3"});
    // Reads 0 before the first subscription, 1 after it and 0 again once all are ended.
    const Bytes state = {kStream, 1 | kGet, kRequest};
    EXPECT_EQ(ask(kModuleAddress, state), wire(kModuleAddress, {kStream, 1, 0, 0}));
    // The value is the key of the stream: the address of the module, then the class and the option
    // to be sampled. The address must be the module's own, or the request fails with kErrRange.
    const Bytes enableUptime = {kStream, 1 | kSet, kRequest, kModuleAddress, kSystem, kUptime, 0};
    EXPECT_EQ(ask(kModuleAddress, enableUptime), wire(kModuleAddress, ack(1, kStream)));
    EXPECT_EQ(ask(kModuleAddress, state), wire(kModuleAddress, {kStream, 1, 0, 1}));

    const Bytes sample = awaitSample(kSystem, kUptime);
    // Two wire bytes and 17 of data. A sub-index adds one byte, making 18 for the fingerprint, and
    // a 16-bit value takes two fewer, making 16 for the scratch samples.
    ASSERT_EQ(sample.size(), 2u + 17u);
    EXPECT_EQ(Bytes(sample.begin(), sample.begin() + 6),
              (Bytes{kModuleAddress, 17, kSystem, kUptime, kStreamFlag, 3}));
    EXPECT_EQ(sample.back(), 0) << "the sequence byte of a sample";

    const Bytes enablePrint = {kStream, 1 | kSet,     kRequest, kModuleAddress,
                               kSystem, kFingerprint, 0};
    EXPECT_EQ(ask(kModuleAddress, enablePrint), wire(kModuleAddress, ack(1, kStream)));
    for (uint8_t sub = 0; sub < 4; ++sub) { // one sample per sub-index, in order
        // Samples of uptime keep arriving in between and are passed over.
        const Bytes p = awaitSample(kSystem, kFingerprint);
        ASSERT_EQ(p.size(), 2u + 18u);
        EXPECT_EQ(p[5], 7) << "a sub-indexed 32-bit sample";
        EXPECT_EQ(p[6], sub);
        // Sub-index 0 is the last word: 0xA0 + 0x11 * 3 is 0xD3, and sub-index 3 gives 0xA0. The
        // sub-index at position 6 shifts the value to positions 15 to 18.
        EXPECT_EQ(Bytes(p.begin() + 15, p.begin() + 19), be32(0xA0 + 0x11 * (3 - sub)));
    }

    const Bytes enableShorts = {kStream, 1 | kSet, kRequest, kModuleAddress, kScratch, 6, 0};
    EXPECT_EQ(ask(kModuleAddress, enableShorts), wire(kModuleAddress, ack(1, kStream)));
    for (uint8_t sub = 0; sub < 8; ++sub) {
        const Bytes p = awaitSample(kScratch, 6);
        ASSERT_EQ(p.size(), 2u + 16u);
        EXPECT_EQ(Bytes(p.begin() + 2, p.begin() + 7), (Bytes{kScratch, 6, kStreamFlag, 6, sub}))
            << "a sub-indexed 16-bit sample";
        // The initial values of this option, 0x1234 plus the sub-index, as the test of the scratch
        // entity finds them too.
        EXPECT_EQ(Bytes(p.begin() + 15, p.begin() + 17), (Bytes{0x12, uint8_t(0x34 + sub)}));
    }

    // One request ends all three subscriptions, which the state read after it confirms.
    const Bytes disableAll = {kStream, 2 | kSet, kRequest, kModuleAddress, 0xFF, 0xFF, 0};
    EXPECT_EQ(ask(kModuleAddress, disableAll), wire(kModuleAddress, ack(2, kStream)));
    EXPECT_EQ(ask(kModuleAddress, state), wire(kModuleAddress, {kStream, 1, 0, 0}));
}

// --- configuration ---

TEST_F(VirtualModuleUei, ConfigFileGivesIdentityAndBus)
{
    TempDir dir;
    // The quotes in the name must be escaped in the JSON file and come back unescaped over the
    // wire.
    ModuleIdentity router = {10, 0xD272031D, 0, "", 0, "the \"router\""};
    ASSERT_TRUE(writeFile(dir.file("lab.json"), moduleConfigJson(router, {kLeft})));
    start({"--config", dir.file("lab.json")});
    EXPECT_EQ(ask(10, get(kSerial)), wire(10, value(kSerial, be32(0xD272031D))));
    EXPECT_EQ(ask(10, get(kName)), wire(10, chunks(kName, 0, text("the \"router\""))[0]));
    // The bus device from the file stays silent like any other until routing is on.
    send(kForceRoute, {1});
    EXPECT_EQ(ask(6, get(kSerial)), wire(6, value(kSerial, be32(kLeft.serial))));
}

// Runs the module's program directly, because it is expected to exit with status 1 and a message
// on its error output instead of serving a port.
TEST(VirtualModuleOptions, RefusesWhatItCannotPlay)
{
    TempDir dir;
    // Well-formed JSON with a key the module does not know. The second file is broken by the comma
    // before the closing brace, where a key would have to follow.
    ASSERT_TRUE(writeFile(dir.file("bad.json"), "{\"serial\": \"40F5849A\",\n \"colour\": 1}"));
    ASSERT_TRUE(writeFile(dir.file("broken.json"), "{\"bus\": [{\"address\": 6,}]}"));
    const struct {
        std::vector<std::string> options;
        // Only a part of the error output, so the text around it is free to change.
        const char* message;
    } cases[] = {
        {{"--bus-device", "address=4,serial=1"}, "bus device 1 has the router's address"},
        {{"--bus-device", "serial=1"}, "bus device 1 needs an address"},
        {{"--bus-device", "address=6,serial=1", "--bus-device", "address=6,serial=2"},
         "bus device 2 has the address of another bus device"},
        {{"--bus-device", "address=7,serial=1"}, "address needs an even number"},
        {{"--version", "2.x"}, "version needs"},
        {{"--fail-option", "64:1"}, "--fail-option needs"},
        {{"--config", dir.file("bad.json")}, "unknown key 'colour'"},
        {{"--config", dir.file("broken.json")}, "line 1: expected a key"},
        {{"--config", dir.file("none.json")}, "cannot read"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {buildDir() + "/lab/virtual_module", "--no-pty"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const RunResult r = run(argv, 10000);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

} // namespace
