// Replies of the upgrade protocol as a device may send them: INIT's load base, DATA
// acknowledgements, LOAD, the status replies to PREPARE, SUM and WRITE (told apart by their
// length), and the UEI replies of the byte-array path, through the exchanges that read them.
// The first byte says whether sums are verified and how many exchanges run, the next three
// pick them; the rest makes the replies (and the answer to whether the device takes the
// byte-array path): for each request a control byte (bit 6: a status
// reply of the expected length) and the packets (fuzzpeer::appendPackets), then a reply that
// ends the exchange (a short or failing one).
#include "FuzzPeer.h"
#include "UpdaterEntity.h"

#include <cstdlib>
#include <vector>

namespace {

using fuzzpeer::Bytes;
using fuzzpeer::Script;

constexpr uint8_t kCommand = UpdaterEntity::cmdUPGRADE;
constexpr uint8_t kStatus = UpdaterEntity::val_UPGRADE_STATUS;
constexpr uint8_t kOperationBits = 0xC0; // a UEI request of the upgrade entity
constexpr uint8_t kInfo = 73;            // the module's questions about its entities

// The data length of the status reply to sub-command sub (0: it is answered by its own).
size_t sStatusLength(uint8_t sub)
{
    switch (sub) {
    case UpdaterEntity::val_UPGRADE_PREPARE:
        return 5;
    case UpdaterEntity::val_UPGRADE_SUM:
        return 7;
    case UpdaterEntity::val_UPGRADE_WRITE:
        return 3;
    default:
        return 0;
    }
}

std::vector<Bytes> sAnswer(Script& s, const Bytes& request)
{
    if (request.size() < 2) return {};
    const uint8_t sub = request[1];
    std::vector<Bytes> out;
    const uint8_t control = s.byte();
    if (request[0] == kInfo) {
        // Whether the device takes firmware through the byte-array option: the reply starts
        // like the question; a bare one ends the exchange.
        fuzzpeer::appendPackets(s, {kInfo, sub}, 1 + (control & 3), &out);
        out.push_back({kInfo, sub});
        return out;
    }
    if (request[0] != kCommand) return {};
    if (sub & kOperationBits) {
        // A UEI get or set of an upgrade option: the last chunk of a set, or a get.
        if (request.size() < 3) return {};
        const bool set = (sub & kOperationBits) == 0x80;
        if (set && (request.back() & 0x80) && request.size() > 4) return {};
        const uint8_t option = set ? uint8_t(sub | 0xC0) : uint8_t(sub & 0x3F);
        const Bytes header = {kCommand, option, uint8_t(request[2] & 0x1F)};
        fuzzpeer::appendPackets(s, header, 1 + (control & 3), &out);
        out.push_back({kCommand, option, uint8_t((request[2] & 0x1F) | 0x80), uint8_t(aErrIO)});
        return out;
    }
    const size_t status = sStatusLength(sub);
    const Bytes header = {kCommand, status ? kStatus : sub};
    if (status && (control & 0x40)) {
        Bytes reply = header;
        const Bytes body = s.take(status - header.size());
        reply.insert(reply.end(), body.begin(), body.end());
        reply.resize(status, 0);
        out.push_back(reply);
    } else {
        fuzzpeer::appendPackets(s, header, 1 + (control & 3), &out);
    }
    Bytes last = header;
    if (status) {
        last.resize(status, 0);
        last[header.size()] = 1; // a failing status
    }
    out.push_back(last);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    const bool verify = data[0] & 0x80;
    const size_t steps = 1 + data[0] % 3;
    Script script(data + 4, size - 4);
    fuzzpeer::Session session([&](const Bytes& request) { return sAnswer(script, request); });

    UpdaterEntity entity;
    entity.init(&fuzzpeer::Peer::get().module(), 0, verify, false);
    std::vector<uint8_t> block(4 + 3 * 26 + 5);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7);
    for (size_t i = 0; i < steps; ++i) {
        const uint8_t step = data[1 + i];
        aErr e = aErrNone;
        uint16_t blockSize = 0;
        switch (step % 6) {
        case 0:
            e = entity.LoaderInit();
            break;
        case 1:
            e = entity.TransferPrepare(block.data(), uint32_t(block.size()), step >> 3, blockSize);
            if (e != aErrNone && blockSize != 0) std::abort();
            break;
        case 2:
            e = entity.LoaderTransfer(block.data(), 4 + (step >> 3) % uint32_t(block.size() - 3));
            break;
        case 3:
            e = entity.FirmwareWrite(step);
            break;
        case 4:
            e = entity.LoaderStart();
            break;
        default:
            e = entity.CheckUEIDataSupport();
            break;
        }
        if (int(e) < 0 || int(e) > int(aErrLast)) std::abort();
    }
    return 0;
}
