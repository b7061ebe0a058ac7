// Loading, checking and patching BIRD firmware files made by the lab's maker.
#include "BirdFile.h"
#include "BirdInflate.h"

#include "BirdFixtures.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using testsupport::LogCapture;
using testsupport::TempDir;

namespace {

// The members of an info block without the braces, so that a fixture can write {INFO} or add a
// setting after it, as in {INFO, "cut": 20}.
const char* const INFO =
    R"("kind": "info", "build": 12345, "version": "1.2.3", "serial": "40F5849A", "model": "KX-HUB4")";

// Every fixture of this file, made with one run of the maker.
const char* const FIXTURES = R"([
 {"output": "full.bird", "checksum": "0x12345678", "blocks": [
   {INFO},
   {"kind": "loader", "flags": 2, "address": "0x20000000", "source": "count=16"},
   {"kind": "firmware", "flags": 1, "address": "0x8000", "source": "count=32"},
   {"kind": "loader-start", "address": "0x20000400"},
   {"kind": "unknown", "type": 3, "source": "hex=AABB"},
   {"kind": "unknown", "type": 17, "flags": 7, "source": "hex=01"},
   {"kind": "firmware", "address": "0x10000", "source": "fill=0xEE*8"}]},
 {"output": "small.bird", "checksum": "0xCAFEF00D", "blocks": [
   {INFO}, {"kind": "loader", "address": "0x100", "source": "hex=0102"}]},
 {"output": "noinfo.bird", "blocks": [{"kind": "firmware", "address": 0, "source": "count=8"}]},
 {"output": "sig_upper.bird", "signature": "BIRD", "blocks": [{INFO}]},
 {"output": "ver0100.bird", "format_version": "0x0100", "blocks": [{INFO}]},
 {"output": "ver0001.bird", "format_version": "0x0001", "blocks": [{INFO}]},
 {"output": "ver0202.bird", "format_version": "0x0202", "blocks": [{INFO}]},
 {"output": "five.bird", "truncate_file": 5, "blocks": [{INFO}]},
 {"output": "six.bird", "truncate_file": 6, "blocks": [{INFO}]},
 {"output": "seven.bird", "truncate_file": 7, "blocks": [{INFO}]},
 {"output": "ratio.bird", "blocks": [{"kind": "firmware", "address": 0, "source": "fill=0*100000"}]},
 {"output": "cut.bird", "truncate_file": 500, "blocks": [{"kind": "firmware", "address": 0, "source": "random=1000"}]},
 {"output": "declared3.bird", "declared_blocks": 3, "blocks": [{INFO}, {"kind": "loader-start", "address": 1}]},
 {"output": "extra.bird", "checksum": "none", "append_image": "hex=0102", "blocks": [{INFO}]},
 {"output": "nosum.bird", "checksum": "none", "blocks": [{INFO}]},
 {"output": "overrun.bird", "blocks": [{INFO}, {"kind": "unknown", "source": "hex=01", "length": 1000}]},
 {"output": "tiny.bird", "truncate_image": 2, "blocks": [{INFO}]},
 {"output": "info0.bird", "checksum": "none", "blocks": [{INFO, "cut": 0}]},
 {"output": "info20.bird", "checksum": "none", "blocks": [{INFO, "cut": 20}]},
 {"output": "info36.bird", "checksum": "none", "blocks": [{INFO, "cut": 36}]},
 {"output": "info50.bird", "checksum": "none", "blocks": [{INFO, "cut": 50}]},
 {"output": "offsets4.bird", "checksum": "none", "blocks": [
   {"kind": "firmware", "address": "0x8000", "source": "fill=0xFF*64"},
   {"kind": "serial-offsets", "serial_address": "0x8010", "descriptor_address": "0x8020", "cut": 4}]},
 {"output": "offsets2.bird", "checksum": "none", "blocks": [
   {"kind": "firmware", "address": "0x8000", "source": "fill=0xFF*64"},
   {"kind": "serial-offsets", "serial_address": "0x8010", "cut": 2}]},
 {"output": "fw2.bird", "checksum": "none", "generic": {"serial_address": "0x8010", "descriptor_address": "0x8020"},
  "blocks": [{"kind": "unknown", "type": 1, "source": "hex=0102"}]},
 {"output": "generic.bird", "generic": {"serial_address": "0x8010", "descriptor_address": "0x8020"},
  "blocks": [{INFO}, {"kind": "firmware", "address": "0x8000", "source": "fill=0xFF*64"}]},
 {"output": "g_nofw.bird", "generic": {"serial_address": "0x8010", "descriptor_address": "0x8020"},
  "blocks": [{INFO}, {"kind": "loader", "address": "0x8000", "source": "fill=0xFF*64"}]},
 {"output": "g_none.bird", "blocks": [{INFO}, {"kind": "firmware", "address": "0x8000", "source": "fill=0xFF*64"}]},
 {"output": "g_desc_near_end.bird", "generic": {"serial_address": 0, "descriptor_address": "0x8031"},
  "blocks": [{"kind": "firmware", "address": "0x8000", "source": "fill=0xFF*64"}]},
 {"output": "g_desc_at_end.bird", "generic": {"serial_address": 0, "descriptor_address": "0x8030"},
  "blocks": [{"kind": "firmware", "address": "0x8000", "source": "fill=0xFF*64"}]},
 {"output": "g_serial_outside.bird", "generic": {"serial_address": "0x9000", "descriptor_address": 0},
  "blocks": [{"kind": "firmware", "address": "0x8000", "source": "fill=0xFF*64"}]},
 {"output": "g_serial_straddles.bird", "generic": {"serial_address": "0x803D", "descriptor_address": 0},
  "blocks": [{"kind": "firmware", "address": "0x8000", "source": "fill=0xFF*64"}]},
 {"output": "plain.bird", "blocks": [
   {"kind": "loader", "address": "0x20000000", "source": "count=20"},
   {"kind": "firmware", "address": "0x8000", "source": "count=40"},
   {"kind": "firmware", "address": "0x9000", "source": "random=37@5"}]},
 {"output": "scrambled.bird", "scramble": ["0x01234567", "0x89ABCDEF", "0xDEADBEEF", "0x0BADF00D"], "blocks": [
   {"kind": "loader", "address": "0x20000000", "source": "count=20"},
   {"kind": "firmware", "address": "0x8000", "source": "count=40"},
   {"kind": "firmware", "address": "0x9000", "source": "random=37@5"}]},
 {"output": "dump.bird", "blocks": [
   {"kind": "unknown", "type": 3, "source": "hex=414201"},
   {"kind": "unknown", "type": 6, "source": "count=51"}]}
])";

// The search resumes after the inserted text, so a replacement may contain the text it replaces;
// the output paths below rely on this. The searched text must not be empty, or the loop would
// never end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The maker runs once for the whole suite and the tests then read the files it left in one shared
// directory. Patching and decoding change only the image in memory, so a test cannot disturb the
// input of another.
class BirdFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir();
        // Only the opening "{INFO" is replaced; the closing brace, or a comma and more settings,
        // stays as the fixture wrote it. The output names are then made absolute by inserting the
        // directory after the opening quote.
        std::string json = replaceAll(FIXTURES, "{INFO", std::string("{") + INFO);
        json = replaceAll(json, "\"output\": \"", "\"output\": \"" + dir->path() + "/");
        ASSERT_TRUE(testsupport::makeBirdsFromJson(dir->file("fixtures.json"), json));
    }
    static void TearDownTestSuite()
    {
        // The directory must outlive the tests, since they open the fixtures by path as they go.
        delete dir;
        dir = nullptr;
    }
    static std::string file(const std::string& name) { return dir->file(name); }

    // Uses the default constructor and Load(), so a failed load is reported as a test failure with
    // the file name instead of an exception. It returns the object in either case. A scan mismatch
    // is no failure here, because Load() still returns true for it.
    static std::unique_ptr<BirdFile> load(const std::string& name)
    {
        auto f = std::make_unique<BirdFile>();
        f->path = file(name);
        EXPECT_TRUE(f->Load()) << name;
        return f;
    }
    // Skips the four address bytes at the front of loader and firmware blocks and copies the rest.
    // The block must hold at least four bytes, or the range would run backwards.
    static std::vector<uint8_t> payload(const BirdBlock& b)
    {
        return std::vector<uint8_t>(b.data + 4, b.data + b.length);
    }

    // Static because the suite-wide setup has no fixture object to store it in.
    static TempDir* dir;
};

TempDir* BirdFileTest::dir = nullptr;

// Follows one file with seven blocks from its header to the parsed fields. Two blocks have types
// without a maker name, 3 and 17, and must be kept in place with their flags instead of being
// dropped or ending the scan.
TEST_F(BirdFileTest, LoadsHeaderBlocksAndInfoFields)
{
    BirdFile f(file("full.bird").c_str());
    EXPECT_EQ(f.path, file("full.bird"));
    // The four ASCII letters "bird" read as a big-endian number: 62 69 72 64.
    EXPECT_EQ(f.signature, 0x62697264u);
    EXPECT_EQ(f.version, 0x0101u);
    EXPECT_EQ(f.checksum, 0x12345678u);
    ASSERT_EQ(f.blockCount, 7u);
    ASSERT_EQ(f.blocks.size(), 7u);

    struct Expect {
        uint8_t type, flags;
        uint32_t length, address;
    };
    // Lengths include the address: 16 loader bytes give 20, 32 firmware bytes give 36 and 8 give
    // 12. The info block is four fields of 16 bytes, so 64. Only loader and firmware blocks get an
    // address; the loader-start block keeps 0 there although its data holds one, read with GetInt
    // further down.
    const Expect expected[] = {{4, 0, 64, 0},      {0, 2, 20, 0x20000000}, {1, 1, 36, 0x8000},
                               {5, 0, 4, 0},       {3, 0, 2, 0},           {17, 7, 1, 0},
                               {1, 0, 12, 0x10000}};
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.blocks[i].type, expected[i].type);
        EXPECT_EQ(f.blocks[i].flags, expected[i].flags);
        EXPECT_EQ(f.blocks[i].length, expected[i].length);
        EXPECT_EQ(f.blocks[i].address, expected[i].address);
        // Blocks point into the image and do not own their bytes, so both ends of a block must lie
        // within it.
        EXPECT_GE(f.blocks[i].data, f.image.data());
        EXPECT_LE(f.blocks[i].data + f.blocks[i].length, f.image.data() + f.imageSize);
    }
    // The fields are padded with blanks and have no terminator, so the length has to be given when
    // making a string.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.blocks[0].data), 16), "12345           ");
    std::vector<uint8_t> counting(32);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(payload(f.blocks[2]), counting);
    EXPECT_EQ(BirdFile::GetInt(f.blocks[3].data), 0x20000400u);

    auto firmware = f.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    ASSERT_EQ(firmware.size(), 2u);
    EXPECT_EQ(firmware[0].address, 0x8000u);
    EXPECT_EQ(firmware[1].address, 0x10000u);
    EXPECT_TRUE(f.FindBlocks(BirdFile::BLOCK_SERIAL_OFFSETS).empty());
    // A type outside the enumeration can still be looked up through a cast.
    EXPECT_EQ(f.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(17)).size(), 1u);

    EXPECT_EQ(f.GetBuild(), 12345u);
    EXPECT_EQ(f.GetVersion(), "1.2.3");
    EXPECT_EQ(f.GetSerialNumber(), 0x40F5849Au);
    EXPECT_TRUE(f.ValidateSerialNumber(0x40F5849A));
    EXPECT_FALSE(f.ValidateSerialNumber(0x40F5849B));
    EXPECT_FALSE(f.serialTemplate);
    EXPECT_EQ(f.serialNumberOffset, 0u);
    // This file has no serial-offsets block, so it is no template and both the flag and the offset
    // keep their initial values.
    EXPECT_FALSE(f.FindSerialNumberOffsets());
}

// The whole text is compared, so a new, missing or reordered log line fails this test. The capture
// must exist before the file object, whose constructor does the loading. The info block is
// followed by its four fields, the loader block only by its length, 6: four address bytes and two
// of payload.
TEST_F(BirdFileTest, LogsEveryStepOfALoad)
{
    LogCapture log(DEBUG_BirdFile);
    BirdFile f(file("small.bird").c_str());
    EXPECT_EQ(log.text(), "BIRDFILE: Loading File [" + file("small.bird") +
                              "]\n"
                              "BIRDFILE:\t\t File reports 2 blocks\n"
                              "BIRDFILE: Bird file objects:\n"
                              "BIRDFILE: \t\tType Flags Length\n"
                              "BIRDFILE:\t\t 04   00   64\n"
                              "BIRDFILE:\t\t \t[12345           ]\n"
                              "BIRDFILE:\t\t \t[1.2.3           ]\n"
                              "BIRDFILE:\t\t \t[40F5849A        ]\n"
                              "BIRDFILE:\t\t \t[KX-HUB4         ]\n"
                              "BIRDFILE:\t\t 00   00   6\n"
                              "BIRDFILE:\t\t File checksum CAFEF00D\n");
}

// VerifyFile() and Load() apply different rules, and the table pins both. Verifying needs six
// bytes, a lower-case signature and a version with neither byte zero: 0x0202 passes, 0x0100 and
// 0x0001 do not. Loading accepts those versions and the upper-case signature, but needs more than
// seven bytes.
TEST_F(BirdFileTest, HeaderTestAndLoadOfEachHeaderVariant)
{
    struct Case {
        const char* name;
        bool verifies;
        bool loads;
    };
    const Case cases[] = {
        {"small.bird", true, true},     {"sig_upper.bird", false, true},
        {"ver0100.bird", false, true},  {"ver0001.bird", false, true},
        {"ver0202.bird", true, true},   {"five.bird", false, false},
        {"six.bird", true, false},      {"seven.bird", true, false},
        {"missing.bird", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BirdFile::VerifyFile(file(c.name).c_str()), c.verifies);
        BirdFile f;
        f.path = file(c.name);
        EXPECT_EQ(f.Load(), c.loads);
        if (c.loads) {
            EXPECT_EQ(BirdFile(file(c.name).c_str()).GetBuild(), 12345u);
        } else {
            // A failed load must leave no blocks behind. The constructor has no return value, so
            // it reports the same failure by throwing, with one fixed text for all causes.
            EXPECT_TRUE(f.blocks.empty());
            try {
                BirdFile thrown(file(c.name).c_str());
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Failed to load bird data");
            }
        }
    }
}

TEST_F(BirdFileTest, FailuresToReadOrDecompressAreLoggedWithTheirCause)
{
    struct Case {
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {"missing.bird", "BIRDFILE: BIRD file not found [{path}]\n"},
        {"ratio.bird", "BIRDFILE: Error (-5) decompressing bird file.\n"},
        {"cut.bird", "BIRDFILE: Error (-3) decompressing bird file.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(DEBUG_BirdFile);
        BirdFile f;
        f.path = file(c.name);
        EXPECT_FALSE(f.Load());
        EXPECT_EQ(f.imageSize, 0u);
        EXPECT_TRUE(f.blocks.empty());
        EXPECT_NE(log.text().find(replaceAll(c.message, "{path}", f.path)), std::string::npos)
            << log.text();
    }
    // Verifying a missing file words its message differently from loading one, and logs nothing
    // else.
    LogCapture log(DEBUG_BirdFile);
    EXPECT_FALSE(BirdFile::VerifyFile(file("missing.bird").c_str()));
    EXPECT_EQ(log.text(),
              "BIRDFILE: Error - cannot open bird file: '" + file("missing.bird") + "'\n");
}

// The scan expects four checksum bytes after the last block. With none it ends at -4, and with the
// two appended bytes of extra.bird at -2. In overrun.bird a block claims 1000 bytes but has one,
// which breaks both the count and the size, hence its two rows; the second row stops at the minus
// sign and leaves the amount open.
TEST_F(BirdFileTest, ScanMismatchesAreLoggedButTheLoadSucceeds)
{
    struct Case {
        const char* name;
        uint32_t blocks;
        const char* message;
    };
    const Case cases[] = {
        {"declared3.bird", 2, "BIRDFILE: Block parsing mismatch in number of blocks. (2 != 3)\n"},
        {"extra.bird", 1, "BIRDFILE: Block parsing mismatch in data size. (-2 bytes remaining)\n"},
        {"nosum.bird", 1, "BIRDFILE: Block parsing mismatch in data size. (-4 bytes remaining)\n"},
        {"overrun.bird", 1, "BIRDFILE: Block parsing mismatch in number of blocks. (1 != 2)\n"},
        {"overrun.bird", 1, "BIRDFILE: Block parsing mismatch in data size. (-"},
        {"tiny.bird", 0, "BIRDFILE: Block parsing mismatch in data size. (-6 bytes remaining)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(DEBUG_BirdFile);
        auto f = load(c.name);
        // blockCount ends up as the number of blocks found, not the number declared:
        // declared3.bird declares 3 and reports 2.
        EXPECT_EQ(f->blockCount, c.blocks);
        EXPECT_EQ(f->blocks.size(), c.blocks);
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        // A second scan of the same image shows the mismatch as a false result, which Load() only
        // logs.
        EXPECT_FALSE(f->ScanBlocks(f->image.data(), f->imageSize));
    }
    // The counterpart: an intact image scans as true, also when it is scanned again after loading.
    auto good = load("small.bird");
    EXPECT_TRUE(good->ScanBlocks(good->image.data(), good->imageSize));
}

// Blocks shorter than their fields sit at the very end of these images, so reading a
// missing field would leave the image (and is caught by the address sanitizer).
TEST_F(BirdFileTest, ShortBlocksAreReadOnlyAsFarAsTheyGo)
{
    struct Case {
        const char* name;
        uint32_t build;
        const char* version;
        uint32_t serial;
        const char* matchingModel; // nullptr: no model matches
    };
    // The fields start at bytes 0, 16, 32 and 48. A cut at 20 leaves four characters of the
    // version, "1.2."; at 36 it leaves "40F5" of the serial number, read as 0x40F5; at 50 it
    // leaves "KX" of the model.
    const Case cases[] = {
        {"info0.bird", 0, "", 0, nullptr},
        {"info20.bird", 12345, "1.2.", 0, nullptr},
        {"info36.bird", 12345, "1.2.3", 0x40F5, nullptr},
        {"info50.bird", 12345, "1.2.3", 0x40F5849A, "KX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = load(c.name);
        EXPECT_EQ(f->GetBuild(), c.build);
        EXPECT_EQ(f->GetVersion(), c.version);
        EXPECT_EQ(f->GetSerialNumber(), c.serial);
        // Even the longest of these blocks ends after "KX", so a third character must not match.
        EXPECT_FALSE(f->ValidateModel("KX-"));
        // An empty model matches only if at least one byte of the model field is there; it is no
        // match when the block ends before that field.
        EXPECT_EQ(f->ValidateModel(""), c.matchingModel != nullptr);
        if (c.matchingModel) {
            EXPECT_TRUE(f->ValidateModel(c.matchingModel));
        }
    }

    // Four bytes hold the serial address alone. The descriptor address is missing and stays 0, but
    // the file still counts as a template.
    auto four = load("offsets4.bird");
    EXPECT_TRUE(four->serialTemplate);
    EXPECT_EQ(four->serialNumberOffset, 0x8010u);
    EXPECT_EQ(four->descriptorOffset, 0u);

    // Two bytes are too few for either address, so both stay 0 and the replacement is refused,
    // although the block's presence alone sets the template flag.
    auto two = load("offsets2.bird");
    EXPECT_TRUE(two->serialTemplate);
    EXPECT_EQ(two->serialNumberOffset, 0u);
    EXPECT_EQ(two->descriptorOffset, 0u);
    EXPECT_FALSE(two->ReplaceSerialNumber(0x1234));

    // A firmware block of two bytes has no address and no payload.
    auto fw = load("fw2.bird");
    // The generic setting adds a block of its own in front, so the two-byte firmware block is at
    // index 1.
    ASSERT_EQ(fw->blocks.size(), 2u);
    EXPECT_EQ(fw->blocks[1].address, 0u);
    EXPECT_FALSE(fw->ReplaceSerialNumber(0x1234));
    const uint32_t key[4] = {1, 2, 3, 4};
    // A block too short for a payload is passed over without an error, and its two bytes must come
    // out unchanged.
    EXPECT_TRUE(fw->DecodeFirmwareBlocks(key));
    EXPECT_EQ(fw->blocks[1].data[0], 0x01);
    EXPECT_EQ(fw->blocks[1].data[1], 0x02);
}

// Without an info block the getters fall back to zero or an empty string. The serial number 0
// therefore validates, being equal to that fallback, whereas no model matches, not even an empty
// or null one.
TEST_F(BirdFileTest, WithoutInfoBlockFieldsAreEmpty)
{
    auto f = load("noinfo.bird");
    EXPECT_EQ(f->GetSerialNumber(), 0u);
    EXPECT_EQ(f->GetBuild(), 0u);
    EXPECT_EQ(f->GetVersion(), "");
    EXPECT_FALSE(f->ValidateModel(""));
    EXPECT_FALSE(f->ValidateModel(nullptr));
    EXPECT_TRUE(f->ValidateSerialNumber(0));

    // An object that never loaded anything must answer the same calls without touching an image.
    BirdFile empty;
    EXPECT_TRUE(empty.blocks.empty());
    EXPECT_EQ(empty.GetVersion(), "");
    EXPECT_FALSE(empty.ReplaceSerialNumber(1));
}

// The argument must be a prefix of the field after its padding is removed. Hence "KX-HUB" matches,
// "KX-HUB4 " with a blank does not, and case matters. The last row is 18 characters long, more
// than the 16-byte field, and must fail without a read past it.
TEST_F(BirdFileTest, ModelMatchesAsAPrefixOfTheTrimmedField)
{
    auto f = load("small.bird"); // model field "KX-HUB4" padded with spaces
    struct Case {
        const char* model;
        bool matches;
    };
    const Case cases[] = {
        {"KX-HUB4", true},   {"KX-HUB", true},   {"", true},   {"KX-HUB4 ", false},
        {"KX-HUB45", false}, {"kx-hub4", false}, {"X", false}, {"KX-HUB4-0123456789", false}};
    for (const Case& c : cases) EXPECT_EQ(f->ValidateModel(c.model), c.matches) << c.model;

    LogCapture log(DEBUG_BirdFile);
    f->ValidateModel("KX");
    // The message shows the trimmed field first and the argument second, and carries no BIRDFILE
    // prefix.
    EXPECT_EQ(log.text(), "Model matches model number ([KX-HUB4] == [KX])\n");
}

// Two places are patched in one firmware block loaded at 0x8000: a binary word at 0x8010 and a
// text descriptor at 0x8020. The offsets are logged during the load, in decimal (0x8010 is 32784),
// so the capture starts before it.
TEST_F(BirdFileTest, ReplaceSerialNumberWritesWordAndDescriptor)
{
    LogCapture log(DEBUG_BirdFile);
    auto f = load("generic.bird");
    EXPECT_TRUE(f->serialTemplate);
    EXPECT_EQ(f->serialNumberOffset, 0x8010u);
    EXPECT_EQ(f->descriptorOffset, 0x8020u);
    EXPECT_NE(log.text().find("BIRDFILE: Offsets: Serial number: 32784, Descriptor: 32800\n"),
              std::string::npos);

    // FindBlocks() returns copies of the block records, but their data pointers still lead into
    // the image. The patch made afterwards is therefore visible through them.
    auto firmware = f->FindBlocks(BirdFile::BLOCK_FIRMWARE); // copies see the patch
    ASSERT_TRUE(f->ReplaceSerialNumber(0x40F5849A));
    EXPECT_NE(log.text().find("BIRDFILE: updating serial number from FFFFFFFF ==> 40F5849A\n"),
              std::string::npos);

    // The payload is 64 bytes of 0xFF, and the positions are the addresses less 0x8000. The word
    // is stored low byte first, unlike the big-endian file format. The descriptor takes eight hex
    // digits at every second byte, from 0x20 to 0x2E, and the bytes between them must stay 0xFF.
    std::vector<uint8_t> expected(64, 0xFF);
    const uint8_t word[] = {0x9A, 0x84, 0xF5, 0x40};
    std::copy(word, word + 4, expected.begin() + 0x10);
    const char* text = "40F5849A";
    for (int k = 0; k < 8; ++k) expected[0x20 + 2 * k] = static_cast<uint8_t>(text[k]);
    EXPECT_EQ(payload(firmware[0]), expected);
    EXPECT_EQ(firmware[0].address, 0x8000u);
}

// The result and the change are checked apart, because true does not promise a changed word. The
// payload covers 0x8000 to 0x803F. A descriptor takes 16 bytes, so 0x8030 just fits and 0x8031 is
// refused. A word at 0x803D would need 0x8040 as well, so it is left out while the result stays
// true. An address of 0 lies in no block of these files.
TEST_F(BirdFileTest, ReplaceSerialNumberResultAndReach)
{
    struct Case {
        const char* name;
        bool result;
        bool changed;
    };
    const Case cases[] = {
        {"g_nofw.bird", false, false},            // no firmware block
        {"g_none.bird", false, false},            // not a generic image
        {"g_desc_near_end.bird", false, false},   // descriptor 15 bytes before the end
        {"g_desc_at_end.bird", true, true},       // descriptor ends at the payload end
        {"g_serial_outside.bird", true, false},   // word address in no block: still true
        {"g_serial_straddles.bird", true, false}, // word would cross the payload end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = load(c.name);
        const auto blocks = f->FindBlocks(BirdFile::BLOCK_FIRMWARE);
        // The payloads have to be copied first: the blocks point into the image, so comparing them
        // afterwards would compare the patched bytes with themselves.
        std::vector<std::vector<uint8_t>> before;
        for (const auto& b : blocks) before.push_back(payload(b));
        EXPECT_EQ(f->ReplaceSerialNumber(0x0000ABCD), c.result);
        bool changed = false;
        for (size_t i = 0; i < blocks.size(); ++i)
            changed = changed || payload(blocks[i]) != before[i];
        EXPECT_EQ(changed, c.changed);
    }
    auto atEnd = load("g_desc_at_end.bird");
    atEnd->ReplaceSerialNumber(0x0000ABCD);
    const BirdBlock fw = atEnd->FindBlocks(BirdFile::BLOCK_FIRMWARE)[0];
    // Serial numbers are padded to eight digits, so the text starts with a zero. The last digit is
    // at 0x30 + 2 * 7 = 0x3E, and the final byte of the payload remains untouched.
    EXPECT_EQ(fw.data[4 + 0x30], '0');
    EXPECT_EQ(fw.data[4 + 0x3E], 'D');
    EXPECT_EQ(fw.data[4 + 0x3F], 0xFF);
}

// Both files are made from the same blocks, one with scrambling and one without, so the plain file
// is the expected result. The payloads of 40 and 37 bytes run past the 16-byte key, and 37 is no
// whole number of key words, which covers a partial last step.
TEST_F(BirdFileTest, DecodeFirmwareBlocksUndoesTheMakersScrambling)
{
    auto plain = load("plain.bird");
    auto scrambled = load("scrambled.bird");
    ASSERT_EQ(plain->blocks.size(), scrambled->blocks.size());
    EXPECT_NE(payload(plain->blocks[1]), payload(scrambled->blocks[1]));

    // These must be the words given to the maker for scrambled.bird, in the same order.
    const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x0BADF00D};
    // First payload byte: only the key stream's first byte, no previous byte.
    EXPECT_EQ(scrambled->blocks[1].data[4] ^ 0x01, plain->blocks[1].data[4]);
    // Decoding works in place, so it may run only once on a loaded image.
    EXPECT_TRUE(scrambled->DecodeFirmwareBlocks(key));
    for (size_t i = 0; i < plain->blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(scrambled->blocks[i].address, plain->blocks[i].address);
        // The address bytes at the front are not part of the scrambled data. They are read again
        // from the image, because the address field was filled at load time and would not show
        // damage.
        EXPECT_EQ(BirdFile::GetInt(scrambled->blocks[i].data), plain->blocks[i].address);
        EXPECT_EQ(payload(scrambled->blocks[i]), payload(plain->blocks[i]));
    }
    // A null key is refused with false.
    EXPECT_FALSE(scrambled->DecodeFirmwareBlocks(nullptr));
}

// Rows hold 50 bytes and start with a decimal offset. In the text column a byte that cannot be
// printed appears as a blank, so 41 42 01 gives "AB ".
TEST_F(BirdFileTest, DumpBlocksPrintsHexWithTextColumn)
{
    auto f = load("dump.bird");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(f->DumpBlocks(static_cast<BirdFile::BLOCK_TYPE>(3)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "BIRDFILE: BLOCK DUMP [" + f->path + "]\n \r\n000000: 41 42 01  AB \n\n");

    testing::internal::CaptureStdout();
    f->DumpBlocks(static_cast<BirdFile::BLOCK_TYPE>(6));
    const std::string out = testing::internal::GetCapturedStdout();
    // The second block holds the values 0 to 50. Its first row ends with 31, which is 49, and
    // shows 33 blanks: 32 control characters and the space itself. The last byte, 50 or 32 in
    // hexadecimal, goes alone into a row marked 000050.
    EXPECT_NE(
        out.find("2F 30 31  " + std::string(33, ' ') + "!\"#$%&'()*+,-./01\r\n000050: 32  2\n\n"),
        std::string::npos)
        << out;
}

// Block records hold raw pointers into the image. Moving must hand over the image buffer itself
// and not copy it to a new place, or these pointers would dangle. The pointer taken before the
// first move is compared after the construction and again after the assignment.
TEST_F(BirdFileTest, MovedFileKeepsItsBlocksAndReloadReplacesThem)
{
    BirdFile a(file("full.bird").c_str());
    uint8_t* data = a.blocks[2].data;
    BirdFile b(std::move(a));
    EXPECT_EQ(b.blocks[2].data, data);
    EXPECT_EQ(b.blocks[2].data[4 + 31], 31);
    EXPECT_EQ(b.GetBuild(), 12345u);

    BirdFile c;
    c = std::move(b);
    EXPECT_EQ(c.blocks[2].data, data);

    // Loading again into a used object must drop the old blocks. The new file has a single
    // firmware block and no info block, so a build of 12345 here would be left over from the first
    // file.
    c.path = file("noinfo.bird");
    EXPECT_TRUE(c.Load());
    EXPECT_EQ(c.blocks.size(), 1u);
    EXPECT_EQ(c.GetBuild(), 0u);
}

TEST_F(BirdFileTest, BigEndianReaders)
{
    const uint8_t bytes[] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(BirdFile::GetInt(bytes), 0xDEADBEEFu);
    // GetShort() reads only the first two bytes, the high one first.
    EXPECT_EQ(BirdFile::GetShort(bytes), 0xDEADu);
}

// The decompression matches zlib's one-shot results at the edges of the reserved room,
// including sizes that end exactly on the output window.
TEST(BirdInflate, ResultsAtTheEdgesOfTheRoom)
{
    // Two sizes are whole multiples of 65536, 1000 is far below it and 300001 ends just off a
    // round number.
    for (size_t size : {size_t(1000), size_t(65536), size_t(131072), size_t(300001)}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> plain(size);
        // A fixed multiplier spreads the index over the bits, which gives varied but repeatable
        // bytes, so the compressed stream is not just one long run.
        for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        uLongf zlen = compressBound(size);
        std::vector<uint8_t> z(zlen);
        // compress2 replaces the bound in zlen with the real length. The vector keeps its larger
        // size, so the cases must use zlen and not z.size().
        ASSERT_EQ(compress2(z.data(), &zlen, plain.data(), size, 6), Z_OK);

        struct Case {
            size_t room, input;
            int result;
        };
        // A cut stream gives two different errors. With the last byte missing, all output is made
        // and the room is full, so the result is Z_BUF_ERROR; with half of the input missing, room
        // is left over and the result is Z_DATA_ERROR.
        const Case cases[] = {
            {size, zlen, Z_OK},
            {size + 5000, zlen, Z_OK},
            {size - 1, zlen, Z_BUF_ERROR}, // one byte short of room
            {size, zlen - 1, Z_BUF_ERROR}, // all output made, the check value cut: as uncompress
            {size, zlen / 2, Z_DATA_ERROR},
            {size, 0, Z_DATA_ERROR}};
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.room << " " << c.input);
            BirdImage image;
            ASSERT_TRUE(image.Reserve(c.room));
            // Starts at a value that is none of the sizes, so a call that never sets it cannot
            // pass the check below.
            size_t produced = 99;
            EXPECT_EQ(BirdInflate(image, z.data(), c.input, &produced), c.result);
            // Running zlib's uncompress on the same room and input guards the table itself against
            // a wrong expectation. The row without input is left out of this comparison.
            if (c.room > 0 && c.input > 0) { // zlib's own verdict on the same case
                std::vector<uint8_t> out(c.room);
                // Passed in as the available room and overwritten with the length produced.
                uLongf outLen = c.room;
                EXPECT_EQ(uncompress(out.data(), &outLen, z.data(), c.input), c.result);
            }
            if (c.result == Z_OK) {
                ASSERT_EQ(produced, size);
                EXPECT_TRUE(std::equal(plain.begin(), plain.end(), image.data()));
            }
        }
    }
    // 0x55 cannot open a zlib stream: its low four bits give method 5, while deflate is 8. The
    // failure must come from the header, whatever the room.
    std::vector<uint8_t> junk(100, 0x55);
    BirdImage image;
    image.Reserve(800);
    size_t produced = 0;
    EXPECT_EQ(BirdInflate(image, junk.data(), junk.size(), &produced), Z_DATA_ERROR);

    // No room at all: a stream that yields anything needs room.
    uLongf zlen = compressBound(1);
    std::vector<uint8_t> z(zlen);
    const uint8_t one = 7;
    compress2(z.data(), &zlen, &one, 1, 6);
    BirdImage none;
    // Reserving nothing has to succeed, so that the error below comes from the decompression and
    // not from the reservation.
    ASSERT_TRUE(none.Reserve(0));
    EXPECT_EQ(BirdInflate(none, z.data(), zlen, &produced), Z_BUF_ERROR);
}

} // namespace
