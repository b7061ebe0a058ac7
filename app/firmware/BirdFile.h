// A BIRD firmware file: the signature "bird", a 16-bit format version and a zlib stream
// holding the image (a block count, the blocks, a trailing checksum). BirdFile reads such
// a file, splits the image into blocks, answers questions about it and patches the image
// in memory. It never writes a file.
#ifndef UPDATER_BIRDFILE_H
#define UPDATER_BIRDFILE_H

#include "BirdBlock.h"
#include "BirdImage.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class BirdFile {
public:
    static constexpr const char* BIRD_FILE_SIGNATURE = "bird";
    static constexpr uint32_t BIRD_FILE_VERSION = 0x0101;
    static constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
    static constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;

    enum BLOCK_TYPE : uint8_t {
        BLOCK_LOADER = 0,
        BLOCK_FIRMWARE = 1,
        BLOCK_SERIAL_OFFSETS = 2,
        BLOCK_INFO = 4,
        BLOCK_LOADER_START = 5,
    };

    // File header and block layout.
    static constexpr size_t HEADER_SIZE = 6; // signature + version
    static constexpr size_t SIGNATURE_SIZE = 4;
    static constexpr size_t BLOCK_HEADER_SIZE = 5;   // type/flags byte + length
    static constexpr size_t BLOCK_ADDRESS_SIZE = 4;  // loader and firmware blocks
    static constexpr size_t COUNT_SIZE = 4;          // declared blocks at image start
    static constexpr size_t CHECKSUM_SIZE = 4;       // at image end
    static constexpr uint32_t DECOMPRESS_FACTOR = 8; // image room per compressed byte

    // Info block: four space-padded 16-character fields.
    static constexpr size_t INFO_FIELD_SIZE = 16;
    static constexpr size_t INFO_BUILD = 0;
    static constexpr size_t INFO_VERSION = 16;
    static constexpr size_t INFO_SERIAL = 32;
    static constexpr size_t INFO_MODEL = 48;
    static constexpr size_t INFO_SIZE = 64;

    // An empty file with no blocks.
    BirdFile() = default;
    // Loads path (must not be NULL); throws std::runtime_error("Failed to load bird data")
    // when Load fails.
    explicit BirdFile(const char* path);
    explicit BirdFile(const std::string& path) : BirdFile(path.c_str()) {}

    BirdFile(BirdFile&&) noexcept = default;
    BirdFile& operator=(BirdFile&&) noexcept = default;
    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;

    // Reads, decompresses and scans the file named by `path`. False when it cannot be read
    // (not a regular file, larger than MAX_FILE_BYTES) or decompressed; a scan mismatch is
    // only logged.
    bool Load();

    // Largest firmware file read: the update server's largest answer.
    static constexpr size_t MAX_FILE_BYTES = 256u * 1024u * 1024u;

    // Loads a file's bytes already in memory (bytes may be NULL only when size is 0), as
    // Load does after reading; path stays as it is.
    bool LoadBytes(const uint8_t* bytes, size_t size);

    // Quick header test without loading: "bird" and two nonzero version bytes. A path that
    // is not a regular file fails without being opened for reading.
    static bool VerifyFile(const char* path);
    // The same test of a file's first bytes (may be NULL when size is 0).
    static bool HasSignature(const uint8_t* bytes, size_t size);

    // Copies of every block of one type, in file order.
    std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;

    // Reads the offsets from the first serial-offsets block; false without one.
    bool FindSerialNumberOffsets();

    // Writes a device's serial number (and its "%08X" descriptor) into a generic image.
    bool ReplaceSerialNumber(uint32_t serial);

    // Removes the fingerprint-keyed scrambling from every firmware payload.
    // key: four words, must not be NULL (false when it is).
    bool DecodeFirmwareBlocks(const uint32_t* key);

    // model may be NULL (false).
    bool ValidateModel(const char* model) const;
    bool ValidateSerialNumber(uint32_t serial) const;

    uint32_t GetSerialNumber() const;
    uint32_t GetBuild() const;
    std::string GetVersion() const;
    // The model name of the info block, trailing spaces removed; empty without one.
    std::string GetModel() const;

    // Hex dump of every block of one type to standard output.
    bool DumpBlocks(BLOCK_TYPE type) const;

    // The two steps of Load. src may be NULL only when len is 0.
    bool DecompressData(const uint8_t* src, size_t len);
    // Splits an image into blocks. The blocks point into `image`, which must be this
    // file's image (as Load passes it) or outlive the file.
    bool ScanBlocks(uint8_t* image, size_t size);

    static uint32_t GetInt(const uint8_t* p);
    static uint16_t GetShort(const uint8_t* p);

    std::string path;
    uint32_t signature = 0;
    uint32_t version = 0;
    uint32_t checksum = 0;
    uint32_t blockCount = 0;
    // The last scan added up: the declared block count and every block inside the image.
    // Listings accept a file without it; an update refuses it.
    bool scanComplete = false;
    std::vector<BirdBlock> blocks;
    bool serialTemplate = false;
    uint32_t serialNumberOffset = 0;
    uint32_t descriptorOffset = 0;
    BirdImage image;
    uint32_t imageSize = 0;

private:
    const BirdBlock* _info_block() const;
};

#endif
