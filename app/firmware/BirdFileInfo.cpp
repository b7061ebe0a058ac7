// What a BIRD file says about itself: the info block's fields, the model check and the
// block dump.
#include "BirdFile.h"

#include "Log.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Copies up to `width` characters of an info field into `out` (NUL-terminated; room for
// width + 1). A field that starts past the end of a short block is absent (false); one cut
// by the block's end is read as far as it goes.
bool _info_field(const BirdBlock* info, size_t offset, size_t width, char* out)
{
    out[0] = '\0';
    if (!info || offset >= info->length) return false;
    size_t n = info->length - offset;
    if (n > width) n = width;
    std::memcpy(out, info->data + offset, n);
    out[n] = '\0';
    return true;
}

} // namespace

uint32_t BirdFile::GetSerialNumber() const
{
    char text[9];
    if (!_info_field(_info_block(), INFO_SERIAL, 8, text)) return 0;
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const
{
    return serial == GetSerialNumber();
}

uint32_t BirdFile::GetBuild() const
{
    char text[16];
    if (!_info_field(_info_block(), INFO_BUILD, 15, text)) return 0;
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

std::string BirdFile::GetVersion() const
{
    char text[16];
    if (!_info_field(_info_block(), INFO_VERSION, 15, text)) return std::string();
    char* space = std::strchr(text, ' ');
    if (space) *space = '\0';
    return std::string(text);
}

bool BirdFile::ValidateModel(const char* model) const
{
    char field[INFO_FIELD_SIZE + 1];
    if (!model || !_info_field(_info_block(), INFO_MODEL, INFO_FIELD_SIZE, field)) return false;
    size_t n = std::strlen(field);
    while (n > 0 && field[n - 1] == ' ') field[--n] = '\0';
    if (std::strncmp(field, model, std::strlen(model)) != 0) return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field, model);
    return true;
}

std::string BirdFile::GetModel() const
{
    char field[INFO_FIELD_SIZE + 1];
    if (!_info_field(_info_block(), INFO_MODEL, INFO_FIELD_SIZE, field)) return std::string();
    size_t n = std::strlen(field);
    while (n > 0 && field[n - 1] == ' ') field[--n] = '\0';
    return std::string(field);
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const
{
    static constexpr size_t BYTES_PER_LINE = 50;
    std::printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    for (const BirdBlock& b : blocks) {
        if (b.type != type) continue;
        char column[BYTES_PER_LINE + 1] = {0};
        size_t used = 0;
        for (uint32_t i = 0; i < b.length; ++i) {
            if (i % BYTES_PER_LINE == 0) {
                std::printf(" %s\r\n%06d: ", column, static_cast<int>(i));
                used = 0;
                column[0] = '\0';
            }
            const uint8_t byte = b.data[i];
            column[used++] = std::isprint(byte) ? static_cast<char>(byte) : ' ';
            column[used] = '\0';
            std::printf("%02X ", byte);
        }
        std::printf(" %s\n", column);
    }
    std::printf("\n");
    return true;
}
