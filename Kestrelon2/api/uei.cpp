// UEI request encoding and reply reading.
#include "uei.h"

#include "aUEI.h"

namespace Veltrane {
namespace Kestrelon {

namespace {

// Data bytes a value of this type takes; -1 for a type without a single value.
int sValueSize(ueiType type)
{
    // ueiTypeBytes falls into the default with unknown types. The result there is -1 and not 0,
    // because 0 is the valid size of a request without a value.
    switch (type) {
    case ueiTypeNone:
        return 0;
    case ueiTypeByte:
        return 1;
    case ueiTypeShort:
        return 2;
    case ueiTypeInt:
        return 4;
    default:
        return -1;
    }
}

// Must write exactly as many bytes as sValueSize reports for the type; otherwise ueiCreateRequest
// would send bytes that were never filled in.
void sStoreValue(const uei& u, uint8_t* out)
{
    switch (u.type) {
    case ueiTypeByte:
        out[0] = u.byteVal;
        break;
    case ueiTypeShort:
        aUEI_StoreShort(out, u.shortVal);
        break;
    case ueiTypeInt:
        aUEI_StoreInt(out, u.intVal);
        break;
    default:
        break;
    }
}

// Reply lengths that carry a value, and the type each means.
constexpr size_t kReplyNone = ueiHEADER_SIZE;
constexpr size_t kReplyByte = ueiHEADER_SIZE + 1;
constexpr size_t kReplyShort = ueiHEADER_SIZE + 2;
constexpr size_t kReplyInt = ueiHEADER_SIZE + 4;

} // namespace

size_t ueiChunkCount(size_t length)
{
    // An empty array still needs one chunk, which carries just the header and the sequence byte.
    if (length == 0) return 1;
    // Rounds up: 24 bytes give 1 chunk, 25 give 2, and 50 give 73 / 24 = 3.
    return (length + ueiCHUNK_PAYLOAD_MAX - 1) / ueiCHUNK_PAYLOAD_MAX;
}

aPacket* ueiCreateRequest(const uei& u, bool hasSubindex, uint8_t subindex)
{
    const int valueSize = sValueSize(u.type);
    // Refused before anything is built; past this point a request is at most 8 bytes: header,
    // sub-index and a 4-byte value.
    if (valueSize < 0) return nullptr;
    uint8_t data[aPACKET_MAX_DATA];
    size_t n = 0;
    data[n++] = u.command;
    data[n++] = u.option;
    data[n++] = u.specifier;
    if (hasSubindex) data[n++] = subindex;
    sStoreValue(u, data + n);
    n += size_t(valueSize);
    return aPacket_CreateWithData(u.module, n, data);
}

aPacket* ueiCreateChunk(const uei& u, size_t n)
{
    const size_t length = u.bytesVal.length;
    // Also keeps offset from passing length, so the unsigned subtraction below can't wrap.
    if (n >= ueiChunkCount(length)) return nullptr;
    const size_t offset = n * ueiCHUNK_PAYLOAD_MAX;
    const size_t rest = length - offset;
    // A 50-byte array is cut into payloads of 24, 24 and 2.
    const size_t payload = rest < ueiCHUNK_PAYLOAD_MAX ? rest : ueiCHUNK_PAYLOAD_MAX;
    if (payload > 0 && u.bytesVal.buffer == nullptr) return nullptr;
    uint8_t data[aPACKET_MAX_DATA];
    data[0] = u.command;
    data[1] = u.option;
    data[2] = u.specifier;
    for (size_t i = 0; i < payload; ++i) data[ueiHEADER_SIZE + i] = u.bytesVal.buffer[offset + i];
    const bool more = offset + payload < length;
    // For those 50 bytes the chunks end in 0x80, 0x81 and 0x02. The number wraps, so chunk 128
    // counts as 0 again.
    data[ueiHEADER_SIZE + payload] =
        uint8_t((more ? ueiSEQUENCE_MORE : 0) | (n & ueiSEQUENCE_MASK));
    return aPacket_CreateWithData(u.module, ueiHEADER_SIZE + payload + 1, data);
}

bool ueiAcceptReply(const aPacket* packet, uei* u)
{
    // The size test comes first because the three header bytes are read right after it.
    if (packet->address != u->module || packet->dataSize < ueiHEADER_SIZE) return false;
    const uint8_t* d = packet->data;
    // The option is compared whole, operation bits included, so u->option must hold the form
    // expected in the reply, not the one sent.
    if (d[0] != u->command || d[1] != u->option) return false;
    // Only the index bits count, so a request flag left in u->specifier does no harm.
    if ((d[2] & ueiSPECIFIER_INDEX_MASK) != (u->specifier & ueiSPECIFIER_INDEX_MASK)) return false;
    // A stream sample looks like a value reply but answers nobody.
    if (d[2] & ueiSPECIFIER_STREAM) return false;
    if (d[2] & ueiSPECIFIER_ERROR) {
        if (packet->dataSize < ueiERROR_MIN_DATA) return false;
        u->specifier = d[2];
        // byteVal shares storage with bytesVal, so after an error reply the byte-array fields of u
        // are no longer usable.
        u->byteVal = d[3];
        return true;
    }
    switch (packet->dataSize) {
    case kReplyNone:
        u->type = ueiTypeNone;
        break;
    case kReplyByte:
        u->type = ueiTypeByte;
        u->byteVal = d[3];
        break;
    case kReplyShort:
        u->type = ueiTypeShort;
        u->shortVal = aUEI_RetrieveShort(d + 3);
        break;
    case kReplyInt:
        u->type = ueiTypeInt;
        u->intVal = aUEI_RetrieveInt(d + 3);
        break;
    default:
        break;
    }
    return true;
}

aErr ueiReplyError(const uei& u)
{
    if ((u.specifier & ueiSPECIFIER_ERROR) == 0) return aErrNone;
    // Code 0 inside an error reply would otherwise read as success.
    if (u.byteVal == aErrNone || u.byteVal > aErrLast) return aErrUnknown;
    return aErr(u.byteVal);
}

uint64_t ueiReplyTimeout(const uei& u)
{
    // The type is tested first because bytesVal.length means something only for byte arrays.
    // Exactly 1000 bytes still gets the short wait.
    if (u.type == ueiTypeBytes && u.bytesVal.length > ueiLONG_REPLY_THRESHOLD)
        return ueiLONG_REPLY_TIMEOUT_MS;
    return ueiREPLY_TIMEOUT_MS;
}

} // namespace Kestrelon
} // namespace Veltrane
