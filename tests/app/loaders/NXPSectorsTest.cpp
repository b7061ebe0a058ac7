// Sector arithmetic of the LPC17xx flash and the flash writer's plan: which sectors an
// address and a copy touch, how long a copy is, which blocks may be written, and the pieces
// a block travels in.
#include "LogCapture.h"
#include "NXPFlashWriter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks the flash arithmetic as pure calculation, with no chip or port behind it. It starts from
// the sector table and the copy sizes, goes on to the pieces a block is cut into, and ends with
// the check of a whole list of blocks. The later parts rest on the earlier ones: a piece's copy
// length sets the sectors to prepare, and the padded length of a block decides whether it fits and
// whether it overlaps another.
TEST(NXPSectors, AddressesAtTheSectorBoundaries)
{
    // Sectors 0 to 15 hold 4 KiB each and 16 to 29 hold 32 KiB, so 0x17FFF is the last byte of
    // sector 16. An address past the flash gives 30, the index of the table's end marker.
    struct {
        uint32_t address;
        uint32_t sector;
    } cases[] = {{0x0, 0},      {0x0FFF, 0},      {0x1000, 1},     {0xF000, 15},  {0xFFFF, 15},
                 {0x10000, 16}, {0x17FFF, 16},    {0x18000, 17},   {0x78000, 29}, {0x7FFFF, 29},
                 {0x80000, 30}, {0x10001000, 30}, {0xFFFFFFFF, 30}};
    for (const auto& c : cases)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << std::hex << c.address;
}

TEST(NXPSectors, TableEndsWithItsMarker)
{
    // Start plus size is the first address after a sector: 0x10000 is where the larger sectors
    // begin, 0x80000 the end of the flash.
    EXPECT_EQ(NXP_LPC17XX_sectors[15].start + NXP_LPC17XX_sectors[15].size, 0x10000u);
    EXPECT_EQ(NXP_LPC17XX_sectors[29].start + NXP_LPC17XX_sectors[29].size, 0x80000u);
    EXPECT_EQ(NXP_LPC17XX_sectors[30].start, 0xFFFFFFFFu);
    EXPECT_EQ(NXP_LPC17XX_sectors[30].size, 0u);
    EXPECT_EQ(NXP_LPC17XX_sectors[30].number, 30u);
}

// The sizes are 256, 512, 1024 and 4096, with no 2048 between, so 1025 goes straight to 4096. A
// length above 4096 comes back unchanged and is logged, so the caller must cut the data first.
TEST(NXPSectors, CopyLengthIsTheSmallestCopySizeThatHoldsThePiece)
{
    testsupport::LogCapture log(DEBUG_NXPSerial);
    struct {
        uint32_t n;
        uint32_t copy;
    } cases[] = {{1, 256},     {256, 256},   {257, 512},   {300, 512},   {512, 512},  {513, 1024},
                 {1024, 1024}, {1025, 4096}, {1808, 4096}, {4096, 4096}, {4097, 4097}};
    for (const auto& c : cases) EXPECT_EQ(NXPSerialClass::CopyLength(c.n), c.copy) << c.n;
    EXPECT_NE(log.text().find("Copy length is too large. 4097 > 4096.\n"), std::string::npos);
}

TEST(NXPSectors, CopyToFlashRefusesUnalignedFlashAndOddCountsBeforeSending)
{
    NXPSerialClass isp; // not connected: a refusal is aErrParam, a sent command aErrConnection
    const uint32_t ram = NXPSerialClass::WRITE_ADDRESS;
    // 0x1180 is a multiple of 128 but not of 256. In the next calls 2048 is a multiple of 256 and
    // still refused, because it is not one of the four copy sizes.
    EXPECT_EQ(isp.CopyToFlash(0x1180, ram, 512), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x1000, ram, 2048), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x1000, ram, 300), aErrParam);
    // 0x1100 lies inside a sector: the flash address needs a 256-byte boundary, not the start of a
    // sector.
    for (uint32_t count : {256u, 512u, 1024u, 4096u})
        EXPECT_EQ(isp.CopyToFlash(0x1100, ram, count), aErrConnection) << count;
    EXPECT_EQ(isp.Write(ram, 6, reinterpret_cast<const uint8_t*>("abcdef")), aErrParam);
    // A range whose first sector is above its last is refused.
    EXPECT_EQ(isp.Prepare(3, 2), aErrParam);
    EXPECT_EQ(isp.Erase(3, 2), aErrParam);
}

// Collects the pieces of one block in order. The length may be at most 64 KiB, the size of the
// buffer, which is static so that its bytes stay in place after the return. Returning 0 from the
// callback lets the walk go on to the next piece.
std::vector<NXPFlashPiece> sPieces(uint32_t address, size_t length)
{
    static const std::vector<uint8_t> bytes(64 * 1024, 0x42);
    std::vector<NXPFlashPiece> pieces;
    NXPFlashWriter::ForEachPiece({address, bytes.data(), length}, [&](const NXPFlashPiece& p) {
        pieces.push_back(p);
        return 0;
    });
    return pieces;
}

TEST(NXPFlashPlan, BlockGoesInPiecesOf4096WithThePaddedCopyOfTheLast)
{
    const std::vector<NXPFlashPiece> pieces = sPieces(0x2000, 10000);
    ASSERT_EQ(pieces.size(), 3u);
    // Columns: address, length, copy length, first and last sector. 10000 is 4096 + 4096 + 1808,
    // and the 1808 bytes are copied as 4096.
    const uint32_t expected[3][5] = {
        {0x2000, 4096, 4096, 2, 2}, {0x3000, 4096, 4096, 3, 3}, {0x4000, 1808, 4096, 4, 4}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pieces[i].address, expected[i][0]) << i;
        EXPECT_EQ(pieces[i].length, expected[i][1]) << i;
        EXPECT_EQ(pieces[i].copyLength, expected[i][2]) << i;
        EXPECT_EQ(pieces[i].firstSector, expected[i][3]) << i;
        EXPECT_EQ(pieces[i].lastSector, expected[i][4]) << i;
    }
}

// The last sector follows from the last byte of the copy, address + copy length - 1. 0x0F00 with a
// copy of 256 ends at 0x0FFF, in sector 0; with 512 it ends at 0x10FF, in sector 1. 0x7FF00 with
// 256 ends at 0x7FFFF, so the last sector is 29 and not the marker 30.
TEST(NXPFlashPlan, PiecesPrepareEverySectorTheirCopyTouches)
{
    struct {
        uint32_t address;
        size_t length;
        uint32_t copy, first, last;
    } cases[] = {
        {0x0F00, 200, 256, 0, 0},     // the copy stays in sector 0
        {0x0F00, 300, 512, 0, 1},     // 300 bytes end in sector 0, their copy in sector 1
        {0xFF00, 4096, 4096, 15, 16}, // across the change from 4 KiB to 32 KiB sectors
        {0x17F00, 257, 512, 16, 17},  // padding crosses into the next 32 KiB sector
        {0x7FF00, 256, 256, 29, 29},  // the last page of the flash
    };
    for (const auto& c : cases) {
        const std::vector<NXPFlashPiece> pieces = sPieces(c.address, c.length);
        ASSERT_EQ(pieces.size(), 1u);
        EXPECT_EQ(pieces[0].copyLength, c.copy) << std::hex << c.address;
        EXPECT_EQ(pieces[0].firstSector, c.first) << std::hex << c.address;
        EXPECT_EQ(pieces[0].lastSector, c.last) << std::hex << c.address;
    }
}

// Fit and overlap are judged on padded lengths: 300 bytes at 0x0 take 512, up to 0x200, so a block
// at 0x0100 overlaps. A block at 0xFFFFFF00 with 8192 bytes would wrap to 0x1F00 in 32 bits, and
// must still be refused as outside the flash.
TEST(NXPFlashPlan, BlocksAreCheckedWholeBeforeAnythingIsWritten)
{
    const std::vector<uint8_t> bytes(8192, 0x11);
    const uint8_t* d = bytes.data();
    struct {
        std::vector<NXPFlashBlock> blocks;
        int result;
        const char* logged;
    } cases[] = {
        {{{0x0, d, 8192}, {0x10000, d, 300}, {0x7FF00, d, 256}}, aErrNone, nullptr},
        {{}, aErrNone, nullptr},
        {{{0x0, d, 100}, {0x0100, d, 10}}, aErrNone, nullptr}, // padded to 256, then the next
        {{{0x0, d, 100}, {0x0180, d, 10}}, aErrParam, "does not start on a 256-byte boundary"},
        {{{0x0, d, 300}, {0x0100, d, 10}}, aErrParam, "overlaps block 0"},
        {{{0x0, d, 8192}, {0x1F00, d, 4}}, aErrParam, "overlaps block 0"},
        {{{0x7FF00, d, 257}}, aErrParam, "does not fit in the flash"}, // its copy is 512
        {{{0x80000, d, 4}}, aErrParam, "does not fit in the flash"},
        {{{0xFFFFFF00, d, 8192}}, aErrParam, "does not fit in the flash"},
        {{{0x0, d, 0}}, aErrParam, "is empty"},
        {{{0x0, nullptr, 4}}, aErrParam, "is empty"},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log(DEBUG_NXPSerial);
        EXPECT_EQ(NXPFlashWriter::CheckBlocks(c.blocks.data(), c.blocks.size()), c.result)
            << (c.logged ? c.logged : "valid");
        if (c.logged) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
    }
    // A null list is an error once the count is not 0; the empty list above is valid.
    EXPECT_EQ(NXPFlashWriter::CheckBlocks(nullptr, 1), aErrParam);
}

// Whole pieces of 4096 count as they are and the rest grows to its copy size: 4097 is 4096 + 1, so
// 4096 + 256 = 4352, and 10000 is 8192 + 1808, so 8192 + 4096 = 12288.
TEST(NXPFlashPlan, PaddedLengthRoundsOnlyTheLastPiece)
{
    EXPECT_EQ(NXPFlashWriter::PaddedLength(1), 256u);
    EXPECT_EQ(NXPFlashWriter::PaddedLength(4096), 4096u);
    EXPECT_EQ(NXPFlashWriter::PaddedLength(4097), 4352u);
    EXPECT_EQ(NXPFlashWriter::PaddedLength(10000), 12288u);
}

} // namespace
