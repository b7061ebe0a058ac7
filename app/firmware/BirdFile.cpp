// Reading a BIRD file: header, decompression and the block scan.
#include "BirdFile.h"

#include "BirdInflate.h"
#include "Log.h"
#include "RegularFile.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

// The image room for a compressed stream: a 32-bit count, so it saturates rather than
// wrapping for streams over 512 MiB.
uint32_t sImageCapacity(size_t len)
{
    // Multiplied in 64 bits so the product can be compared with the limit before it is narrowed;
    // 1000 compressed bytes ask for 8000.
    const uint64_t room = static_cast<uint64_t>(len) * BirdFile::DECOMPRESS_FACTOR;
    return room > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                       : static_cast<uint32_t>(room);
}

} // namespace

// Big-endian: 00 00 01 02 gives 258. The bytes are widened first because 0x80 or more shifted left
// by 24 does not fit an int. Four bytes must be readable at p.
uint32_t BirdFile::GetInt(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint16_t BirdFile::GetShort(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

BirdFile::BirdFile(const char* p) : path(p ? p : "")
{
    if (!Load()) throw std::runtime_error("Failed to load bird data");
}

bool BirdFile::Load()
{
    const char* name = path.c_str();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", name);
    std::string bytes, why;
    if (!ReadRegularFile(path, FileLinks::Follow, MAX_FILE_BYTES, bytes, why)) {
        if (errno == ENOENT)
            Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", name);
        else
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s': %s\n", name,
                     why.c_str());
        LoadBytes(nullptr, 0);
        return false;
    }
    return LoadBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool BirdFile::LoadBytes(const uint8_t* bytes, size_t size)
{
    // Nothing of an earlier load survives.
    image.Release();
    imageSize = 0;
    blocks.clear();
    blockCount = 0;
    checksum = 0;
    scanComplete = false;
    serialTemplate = false;
    serialNumberOffset = 0;
    descriptorOffset = 0;

    bool result = false;
    if (bytes && size > HEADER_SIZE) {
        signature = GetInt(bytes);
        version = GetShort(bytes + SIGNATURE_SIZE);
        if (DecompressData(bytes + HEADER_SIZE, size - HEADER_SIZE)) {
            ScanBlocks(image.data(), imageSize);
            FindSerialNumberOffsets();
            result = true;
        }
    }

    for (const BirdBlock& b : blocks) {
        if (b.type == BLOCK_SERIAL_OFFSETS) {
            serialTemplate = true;
            FindSerialNumberOffsets();
            break;
        }
    }
    return result;
}

bool BirdFile::HasSignature(const uint8_t* bytes, size_t size)
{
    return bytes && size >= HEADER_SIZE &&
           std::memcmp(bytes, BIRD_FILE_SIGNATURE, SIGNATURE_SIZE) == 0 && bytes[4] != 0 &&
           bytes[5] != 0;
}

bool BirdFile::VerifyFile(const char* name)
{
    // Opened without blocking and read only when regular: a FIFO is no firmware file.
    const int fd = name ? open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY) : -1;
    struct stat info = {};
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n",
                 name ? name : "");
        if (fd >= 0) close(fd);
        return false;
    }
    uint8_t header[HEADER_SIZE];
    size_t got = 0;
    while (got < sizeof header) {
        const ssize_t n = read(fd, header + got, sizeof header - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return HasSignature(header, got);
}

// Reserve maps the room, BirdInflate fills it and reports the bytes produced, and Keep trims the
// mapping to them. A failure leaves no image, no blocks and a zero imageSize. Success leaves
// blocks empty too, until ScanBlocks runs on the new image.
bool BirdFile::DecompressData(const uint8_t* src, size_t len)
{
    // The old image goes, and with it every block that pointed into it.
    blocks.clear();
    blockCount = 0;
    imageSize = 0;

    const uint32_t room = sImageCapacity(len);
    int code = Z_OK;
    size_t produced = 0;
    if (!image.Reserve(room))
        code = Z_MEM_ERROR;
    else
        code = BirdInflate(image, src, len, &produced);
    if (code != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", code);
        image.Release();
        imageSize = 0;
        return false;
    }
    image.Keep(produced);
    imageSize = static_cast<uint32_t>(produced);
    return true;
}

// Walks the image with cursor while remaining counts the bytes not yet accounted for, checksum
// included. A 21-byte image with one 8-byte block starts at 17, drops to 12 after the block header
// and 4 after the data, and reaches 0 with the checksum. Another final value, or a count unlike
// the declared one, gives false, yet the blocks already taken stay listed.
bool BirdFile::ScanBlocks(uint8_t* data, size_t size)
{
    blocks.clear();
    blockCount = 0;
    checksum = 0;
    scanComplete = false;
    bool result = true;

    uint32_t declared = 0;
    // Signed, since an image shorter than the count field starts below zero and must skip the
    // loop.
    int64_t remaining = static_cast<int64_t>(size) - static_cast<int64_t>(COUNT_SIZE);
    const uint8_t* end = data ? data + size : data;
    uint8_t* cursor = data;
    if (data && size >= COUNT_SIZE) {
        declared = GetInt(data);
        cursor += COUNT_SIZE;
    }
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(declared));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    bool overrun = false;
    // More than four bytes left means at least five, a whole block header; exactly four are the
    // checksum.
    while (remaining > static_cast<int64_t>(CHECKSUM_SIZE) && cursor < end) {
        BirdBlock block;
        // A first byte of 0x41 splits into type 1 and flags 2.
        block.type = cursor[0] & BIRD_FILE_TYPE_MASK;
        block.flags = static_cast<uint8_t>((cursor[0] & BIRD_FILE_FLAG_MASK) >> 5);
        block.length = GetInt(cursor + 1);
        block.data = cursor + BLOCK_HEADER_SIZE;
        remaining -= static_cast<int64_t>(BLOCK_HEADER_SIZE);

        // A block whose data would run past the image is not taken.
        if (static_cast<int64_t>(block.length) > remaining) {
            // Leaves a negative count, which is logged and fails the zero test below: 20 bytes
            // declared with 12 left gives -8.
            remaining -= static_cast<int64_t>(block.length);
            overrun = true;
            break;
        }
        // Short blocks: only fields that are wholly inside the block are read.
        if ((block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) &&
            block.length >= BLOCK_ADDRESS_SIZE)
            block.address = GetInt(block.data);

        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                 static_cast<int>(block.length));
        if (block.type == BLOCK_INFO) {
            for (size_t f = 0; f < INFO_SIZE; f += INFO_FIELD_SIZE) {
                // Zero-filled, so a field cut short is still terminated. A 20-byte block logs one
                // full field, one of four characters and two empty ones.
                char field[INFO_FIELD_SIZE + 1] = {0};
                if (f < block.length) {
                    size_t n =
                        block.length - f < INFO_FIELD_SIZE ? block.length - f : INFO_FIELD_SIZE;
                    std::memcpy(field, block.data + f, n);
                }
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", field);
            }
        }
        cursor = block.data + block.length;
        remaining -= static_cast<int64_t>(block.length);
        ++blockCount;
        blocks.push_back(block);
    }

    if (!overrun) {
        // The last block may have taken part of the checksum bytes. With 2 left nothing is read,
        // and the count ends at -2, a mismatch.
        if (remaining >= static_cast<int64_t>(CHECKSUM_SIZE) && cursor + CHECKSUM_SIZE <= end) {
            checksum = GetInt(cursor);
            Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
        }
        remaining -= static_cast<int64_t>(CHECKSUM_SIZE);
    }
    if (remaining != 0) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(remaining));
        result = false;
    }
    if (blockCount != declared) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(blockCount), static_cast<int>(declared));
        result = false;
    }
    scanComplete = result;
    return result;
}

// The copies still point into the image, so they go stale once Load or DecompressData replaces it.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const
{
    std::vector<BirdBlock> found;
    for (const BirdBlock& b : blocks)
        if (b.type == type) found.push_back(b);
    return found;
}

// The first such block wins and later ones are ignored. Without one the offsets keep their values,
// which Load has set to 0; ReplaceSerialNumber skips an offset of 0.
bool BirdFile::FindSerialNumberOffsets()
{
    for (const BirdBlock& b : blocks) {
        if (b.type != BLOCK_SERIAL_OFFSETS) continue;
        // A block too short for an address leaves that address absent (0).
        serialNumberOffset = b.length >= 4 ? GetInt(b.data) : 0;
        descriptorOffset = b.length >= 8 ? GetInt(b.data + 4) : 0;
        Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                 static_cast<int>(serialNumberOffset), static_cast<int>(descriptorOffset));
        return true;
    }
    return false;
}

// The pointer leads into the blocks vector, so it must not be kept across a new scan.
const BirdBlock* BirdFile::_info_block() const
{
    for (const BirdBlock& b : blocks)
        if (b.type == BLOCK_INFO) return &b;
    return nullptr;
}
