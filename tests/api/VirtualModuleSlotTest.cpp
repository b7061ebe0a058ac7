// Store slots, factory data and the packet log through the object API against the lab's
// virtual module over TCP. What the module holds is read back from its store file, and what
// it saw on the wire from its packet file, so each check compares both ends byte for byte.
#include "ApiTestSupport.h"

#include "TestSupport.h"
#include "VirtualModule.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace apitest;
using testsupport::awaitTrue;

constexpr uint32_t kSerial = testsupport::kModuleSerial;
constexpr size_t kCapacity = 1024;
constexpr size_t kSlotChunk = 25;
constexpr size_t kFactorySize = 100;

Bytes sPattern(size_t length, uint8_t seed)
{
    Bytes b(length);
    for (size_t i = 0; i < length; ++i) b[i] = uint8_t(seed + i * 13 + (i >> 8));
    return b;
}

// What a factory block holds when the module starts: byte i of block b is b * 0x11 + i.
Bytes sFactoryPattern(uint8_t block, size_t length)
{
    Bytes b(length);
    for (size_t i = 0; i < length; ++i) b[i] = uint8_t(block * 0x11 + i);
    return b;
}

Bytes sFromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The module's store file: slots and factory blocks of the module at address 4, and how
// many slot handles are open.
struct StoreFile {
    bool read = false;
    std::map<std::pair<int, int>, Bytes> slots; // by store and slot
    std::map<int, Bytes> factory;               // by block
    size_t openHandles = 0;

    Bytes slot(int store, int number) const
    {
        auto it = slots.find({store, number});
        return it == slots.end() ? Bytes{} : it->second;
    }
};

StoreFile sReadStoreFile(const std::string& path)
{
    StoreFile f;
    std::istringstream in(testsupport::readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, hex;
        int address = 0;
        size_t size = 0;
        fields >> kind >> address;
        if (address != testsupport::kModuleAddress) continue;
        if (kind == "slot") {
            int store = 0, slot = 0;
            fields >> store >> slot >> size >> hex;
            const Bytes bytes = sFromHex(hex);
            EXPECT_EQ(bytes.size(), size) << line;
            f.slots[{store, slot}] = bytes;
        } else if (kind == "factory") {
            int block = 0;
            fields >> block >> size >> hex;
            f.factory[block] = sFromHex(hex);
            EXPECT_EQ(f.factory[block].size(), size) << line;
        } else if (kind == "handle") {
            ++f.openHandles;
        }
        f.read = true;
    }
    return f;
}

// One packet as a side saw it: true when it went from the library to the module.
struct Seen {
    bool toModule = false;
    Bytes wire;
    bool operator==(const Seen& o) const { return toModule == o.toModule && wire == o.wire; }
};

std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    os << (s.toModule ? "to module:" : "from module:");
    for (uint8_t b : s.wire) os << ' ' << std::hex << unsigned(b) << std::dec;
    return os;
}

std::vector<std::string> sLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(testsupport::readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The module's packet file from line `from` on: "SESSION rx|tx HEX...".
std::vector<Seen> sModulePackets(const std::string& path, size_t from)
{
    const std::vector<std::string> lines = sLines(path);
    std::vector<Seen> out;
    for (size_t i = from; i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        std::string session, direction, byte;
        fields >> session >> direction;
        Seen s;
        s.toModule = direction == "rx";
        while (fields >> byte) s.wire.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
        out.push_back(s);
    }
    return out;
}

// The library's packet log after its "START" record: "SIZE >|< 0xB 0xB ... \r\n" (">" for
// what the library sent). A record whose size is not its byte count fails the test.
std::vector<Seen> sLibraryPackets(const std::string& path, bool* started)
{
    const std::vector<std::string> lines = sLines(path);
    *started = !lines.empty() && lines[0] == "5 < START\r";
    std::vector<Seen> out;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        size_t size = 0;
        std::string direction, byte;
        fields >> size >> direction;
        Seen s;
        s.toModule = direction == ">";
        while (fields >> byte) s.wire.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
        EXPECT_EQ(s.wire.size(), size) << lines[i];
        EXPECT_EQ(lines[i].back(), '\r') << "a record ends with CR LF";
        out.push_back(s);
    }
    return out;
}

struct VirtualModuleSlots : ::testing::Test {
    testsupport::TempDir dir;
    testsupport::VirtualModule vm;
    Module module{2};
    std::string storeFile = dir.file("store.txt");
    std::string packetFile = dir.file("packets.txt");

    // Starts the module with its store and packet files and these options, and connects.
    void start(const std::vector<std::string>& options = {})
    {
        std::vector<std::string> all = {"--quiet", "--no-pty",      "--store-file",
                                        storeFile, "--packet-file", packetFile};
        all.insert(all.end(), options.begin(), options.end());
        ASSERT_TRUE(vm.start(all));
        ASSERT_EQ(module.setConfig(localConfig()), aErrNone);
        ASSERT_EQ(module.connectFromSpec(testsupport::loopbackSpec(kSerial, 0, vm.port)), aErrNone);
        ASSERT_EQ(module.getModuleAddress(), testsupport::kModuleAddress);
    }
    void TearDown() override { module.disconnect(); }

    Link& link() { return *module.getLink(); }
    uint8_t address() const { return module.getModuleAddress(); }

    aErr unload(uint8_t store, uint8_t slot, size_t bufferLength, Bytes* out)
    {
        Bytes buffer(bufferLength);
        size_t unloaded = 0;
        const aErr e =
            link().unloadStoreSlot(address(), store, slot, buffer.data(), buffer.size(), &unloaded);
        buffer.resize(e == aErrNone || e == aErrOverrun ? unloaded : 0);
        *out = buffer;
        return e;
    }
};

TEST_F(VirtualModuleSlots, SlotRoundTripsAcrossPacketsAndAReconnect)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes data = sPattern(1000, 0x5A); // 40 write chunks, 40 read replies
    ASSERT_EQ(link().loadStoreSlot(address(), 1, 5, data.data(), data.size()), aErrNone);
    size_t size = 0, capacity = 0;
    ASSERT_EQ(link().storeSlotSize(address(), 1, 5, &size), aErrNone);
    EXPECT_EQ(size, data.size());
    ASSERT_EQ(link().storeSlotCapacity(address(), 1, 5, &capacity), aErrNone);
    EXPECT_EQ(capacity, kCapacity);

    StoreFile f = sReadStoreFile(storeFile);
    ASSERT_TRUE(f.read);
    EXPECT_EQ(f.slots.size(), 16u) << "2 stores of 8 slots";
    EXPECT_EQ(f.slot(1, 5), data) << "the module holds what was written";
    EXPECT_TRUE(f.slot(0, 5).empty() && f.slot(1, 4).empty()) << "only that slot";
    EXPECT_EQ(f.openHandles, 0u) << "the write closed its handle";

    Bytes back;
    ASSERT_EQ(unload(1, 5, 2000, &back), aErrNone) << "a larger buffer takes the whole slot";
    EXPECT_EQ(back, data);
    EXPECT_EQ(unload(1, 5, 100, &back), aErrOverrun) << "a smaller buffer takes its length";
    EXPECT_EQ(back, Bytes(data.begin(), data.begin() + 100));
    EXPECT_EQ(sReadStoreFile(storeFile).openHandles, 0u) << "both reads closed their handle";

    ASSERT_EQ(module.disconnect(), aErrNone);
    ASSERT_EQ(module.reconnect(), aErrNone);
    ASSERT_EQ(unload(1, 5, data.size(), &back), aErrNone);
    EXPECT_EQ(back, data) << "the slot outlives the connection";
}

// A write of exactly the capacity fills the slot. One byte more is refused by the module when
// the chunk that would cross the capacity arrives: that chunk is not taken, so the slot keeps
// the 40 whole chunks before it (1000 bytes) and the library returns the module's aErrSize
// after closing the slot.
TEST_F(VirtualModuleSlots, SlotTakesItsCapacityAndRefusesOneByteMore)
{
    ASSERT_NO_FATAL_FAILURE(start({"--slot-capacity", std::to_string(kCapacity)}));
    struct Case {
        size_t length;
        aErr result;
        size_t kept;
    };
    const Case cases[] = {{kCapacity, aErrNone, kCapacity},
                          {kCapacity + 1, aErrSize, (kCapacity / kSlotChunk) * kSlotChunk}};
    uint8_t slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes data = sPattern(c.length, uint8_t(c.length));
        EXPECT_EQ(link().loadStoreSlot(address(), 0, slot, data.data(), data.size()), c.result);
        const StoreFile f = sReadStoreFile(storeFile);
        EXPECT_EQ(f.slot(0, slot), Bytes(data.begin(), data.begin() + c.kept));
        EXPECT_EQ(f.openHandles, 0u) << "closed after the transfer";
        size_t size = 0;
        ASSERT_EQ(link().storeSlotSize(address(), 0, slot, &size), aErrNone);
        EXPECT_EQ(size, c.kept);
        Bytes back;
        EXPECT_EQ(unload(0, slot, kCapacity + 1, &back), aErrNone);
        EXPECT_EQ(back, Bytes(data.begin(), data.begin() + c.kept));
        ++slot;
    }
}

// Blocks 0 and 15 read as the module starts them, written and read back. With 104 bytes the
// data end exactly on a full reply, so the read ends with a reply that carries none.
TEST_F(VirtualModuleSlots, FactoryBlocksRoundTrip)
{
    struct Case {
        size_t factorySize;
        uint8_t block;
        size_t written;
    };
    const Case cases[] = {{kFactorySize, 0, 77}, {kFactorySize, 15, 26}, {104, 15, 104}};
    for (const Case& c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.block) + " of " + std::to_string(c.factorySize));
        ASSERT_NO_FATAL_FAILURE(start({"--factory-size", std::to_string(c.factorySize)}));
        Bytes buffer(c.factorySize + 1);
        size_t received = 0;
        ASSERT_EQ(
            link().getFactoryData(address(), c.block, buffer.data(), buffer.size(), &received),
            aErrNone);
        buffer.resize(received);
        EXPECT_EQ(buffer, sFactoryPattern(c.block, c.factorySize));

        const Bytes data = sPattern(c.written, c.block);
        ASSERT_EQ(link().setFactoryData(address(), c.block, data.data(), data.size()), aErrNone);
        buffer.assign(c.written + 1, 0);
        ASSERT_EQ(
            link().getFactoryData(address(), c.block, buffer.data(), buffer.size(), &received),
            aErrNone);
        buffer.resize(received);
        EXPECT_EQ(buffer, data);

        StoreFile f = sReadStoreFile(storeFile);
        EXPECT_EQ(f.factory[c.block], data);
        const uint8_t other = c.block ? 0 : 15;
        EXPECT_EQ(f.factory[other], sFactoryPattern(other, c.factorySize)) << "others unchanged";

        module.disconnect();
        vm.stop();
    }
}

// A buffer exactly as long as the block takes it whole, whether the last reply was short
// (100 bytes) or full and followed by an empty one (104 bytes); one byte less overruns.
TEST_F(VirtualModuleSlots, FactoryReadIntoABufferOfExactlyTheBlocksLengthIsWhole)
{
    const uint8_t block = 7;
    for (const size_t factorySize : {kFactorySize, size_t(104)}) {
        SCOPED_TRACE(factorySize);
        ASSERT_NO_FATAL_FAILURE(start({"--factory-size", std::to_string(factorySize)}));
        Bytes exact(factorySize), expected(factorySize);
        for (size_t i = 0; i < factorySize; ++i) expected[i] = uint8_t(block * 0x11 + i);
        size_t received = 0;
        EXPECT_EQ(link().getFactoryData(address(), block, exact.data(), exact.size(), &received),
                  aErrNone);
        EXPECT_EQ(received, factorySize);
        EXPECT_EQ(exact, expected);
        Bytes smaller(factorySize - 1);
        EXPECT_EQ(
            link().getFactoryData(address(), block, smaller.data(), smaller.size(), &received),
            aErrOverrun);
        module.disconnect();
        vm.stop();
    }
}

// Every fault of the slots, seen through the API and in the module's store: the module's
// code (or aErrUnknown for a read that stops short), the slot closed, and what it holds.
TEST_F(VirtualModuleSlots, SlotFaultsGiveTheModulesCodeAndCloseTheSlot)
{
    enum Op { Load, Unload };
    struct Case {
        const char* name;
        std::vector<std::string> options;
        size_t preload; // bytes written before the faulty transfer (0: none)
        Op op;
        aErr result;
        size_t kept; // bytes of the 100 the slot holds after
    };
    const Case cases[] = {
        {"open refused, write", {"--fault-slot-open"}, 0, Load, aErrBusy, 0},
        {"open refused, read", {"--fault-slot-open"}, 0, Unload, aErrBusy, 0},
        {"read stops short", {"--fault-slot-short-read", "50"}, 100, Unload, aErrUnknown, 100},
        {"third write chunk fails", {"--fault-slot-write", "3"}, 0, Load, aErrWrite, 50},
    };
    const Bytes data = sPattern(100, 0x33);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(c.options));
        if (c.preload) {
            ASSERT_EQ(link().loadStoreSlot(address(), 1, 7, data.data(), c.preload), aErrNone);
        }
        Bytes back;
        const aErr e = c.op == Load
                           ? link().loadStoreSlot(address(), 1, 7, data.data(), data.size())
                           : unload(1, 7, data.size(), &back);
        EXPECT_EQ(e, c.result) << aError_GetErrorText(e);
        const StoreFile f = sReadStoreFile(storeFile);
        EXPECT_EQ(f.slot(1, 7), Bytes(data.begin(), data.begin() + c.kept));
        EXPECT_EQ(f.openHandles, 0u) << "the slot was closed";
        module.disconnect();
        vm.stop();
    }
}

TEST_F(VirtualModuleSlots, FactoryWriteFaultLeavesTheBlock)
{
    ASSERT_NO_FATAL_FAILURE(start({"--fault-factory-write", "2"}));
    const Bytes data = sPattern(60, 9); // three write chunks; the second fails
    EXPECT_EQ(link().setFactoryData(address(), 3, data.data(), data.size()), aErrWrite);
    EXPECT_EQ(sReadStoreFile(storeFile).factory[3], sFactoryPattern(3, kFactorySize));
    ASSERT_EQ(link().setFactoryData(address(), 3, data.data(), data.size()), aErrNone)
        << "the fault hits one chunk only";
    EXPECT_EQ(sReadStoreFile(storeFile).factory[3], data);
}

// A module that names the transfer's block in the end reply (not 0): reads and writes of
// every block still end with success, and the write is kept.
TEST_F(VirtualModuleSlots, FactoryEndReplyNamingTheBlockIsAccepted)
{
    ASSERT_NO_FATAL_FAILURE(start({"--factory-end-names-block"}));
    for (const uint8_t block : {uint8_t(0), uint8_t(9), uint8_t(15)}) {
        SCOPED_TRACE(int(block));
        Bytes buffer(kFactorySize + 1);
        size_t received = 0;
        ASSERT_EQ(link().getFactoryData(address(), block, buffer.data(), buffer.size(), &received),
                  aErrNone);
        buffer.resize(received);
        EXPECT_EQ(buffer, sFactoryPattern(block, kFactorySize));
        const Bytes data = sPattern(40, block);
        ASSERT_EQ(link().setFactoryData(address(), block, data.data(), data.size()), aErrNone);
        EXPECT_EQ(sReadStoreFile(storeFile).factory[block], data);
    }
}

// The library's packet log holds the packets the module saw, in the same order, directions
// mirrored, from its START record on.
TEST_F(VirtualModuleSlots, PacketLogMatchesWhatTheModuleSaw)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // An exchange after the connection's sync: everything sent before it has reached the
    // module (and its file) once its reply is back.
    size_t size = 0;
    ASSERT_EQ(link().storeSlotSize(address(), 0, 0, &size), aErrNone);
    const size_t mark = sLines(packetFile).size();

    const std::string log = dir.file("packet.log");
    ASSERT_EQ(module.enablePacketLog(log.c_str()), aErrNone);
    const Bytes data = sPattern(60, 1);
    ASSERT_EQ(link().loadStoreSlot(address(), 0, 1, data.data(), data.size()), aErrNone);
    Bytes back;
    ASSERT_EQ(unload(0, 1, data.size(), &back), aErrNone);
    uint8_t factory[kFactorySize + 1];
    size_t received = 0;
    ASSERT_EQ(link().getFactoryData(address(), 2, factory, sizeof factory, &received), aErrNone);

    const std::vector<Seen> moduleSaw = sModulePackets(packetFile, mark);
    // Exchanges of a request and its reply: the write's open, 3 chunks and close; the read's
    // size, open, 3 chunks and close; the factory read's 4 pieces and its end.
    ASSERT_EQ(moduleSaw.size(), 2u * (5 + 6 + 5));
    bool started = false;
    ASSERT_TRUE(awaitTrue([&] {
        return sLibraryPackets(log, &started).size() >= moduleSaw.size();
    })) << "the log pump wrote every packet";
    ASSERT_EQ(module.disablePacketLog(), aErrNone);
    EXPECT_TRUE(started) << "the log starts with its START record";
    const std::vector<Seen> librarySaw = sLibraryPackets(log, &started);
    ASSERT_EQ(librarySaw.size(), moduleSaw.size());
    for (size_t i = 0; i < moduleSaw.size(); ++i) {
        EXPECT_EQ(librarySaw[i], moduleSaw[i]) << "packet " << i;
    }
}

} // namespace
