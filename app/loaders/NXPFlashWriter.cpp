#include "NXPFlashWriter.h"

#include "Log.h"
#include "TransferLoop.h"

#include <cstdio>
#include <cstring>

namespace {

void sBlockRefused(size_t index, const NXPFlashBlock& block, const char* why)
{
    Log::log(DEBUG_NXPSerial, "Flash block %d (%llu bytes at 0x%08X) %s\n", int(index),
             (unsigned long long)block.length, block.address, why);
}

uint64_t sEnd(const NXPFlashBlock& block)
{
    // The sum is made in 64 bits because address 0xFFFFFF00 plus 256 would wrap to 0 in 32 bits
    // and pass the flash limit.
    return uint64_t(block.address) + NXPFlashWriter::PaddedLength(block.length);
}

} // namespace

uint32_t NXPFlashWriter::PaddedLength(size_t length)
{
    const uint64_t whole = uint64_t(length / PIECE_SIZE) * PIECE_SIZE;
    const uint32_t rest = uint32_t(length % PIECE_SIZE);
    // Only the last piece can be short: 5000 bytes are 4096 plus 904, which pads to 1024, giving
    // 5120. A rest of 0 must skip CopyLength, which would add 256 bytes for it.
    const uint64_t padded = whole + (rest ? NXPSerialClass::CopyLength(rest) : 0);
    // Clamping instead of truncating keeps a huge length above FLASH_END, so CheckBlocks still
    // refuses it.
    return padded > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(padded);
}

int NXPFlashWriter::CheckBlocks(const NXPFlashBlock* blocks, size_t count)
{
    if (count > 0 && !blocks) return aErrParam;
    for (size_t i = 0; i < count; ++i) {
        const NXPFlashBlock& b = blocks[i];
        const char* why = nullptr;
        if (!b.data || b.length == 0)
            why = "is empty";
        else if (b.address % NXPSerialClass::COPY_ALIGN != 0)
            why = "does not start on a 256-byte boundary";
        else if (sEnd(b) > NXPSerialClass::FLASH_END)
            why = "does not fit in the flash";
        if (why) {
            sBlockRefused(i, b, why);
            return aErrParam;
        }
        for (size_t j = 0; j < i; ++j) {
            // Ranges are half open and use padded ends: 300 bytes at address 0 occupy 512, so a
            // second block at 256 overlaps while one at 512 is accepted.
            if (b.address < sEnd(blocks[j]) && blocks[j].address < sEnd(b)) {
                char text[48];
                std::snprintf(text, sizeof text, "overlaps block %d", int(j));
                sBlockRefused(i, b, text);
                return aErrParam;
            }
        }
    }
    return aErrNone;
}

int NXPFlashWriter::ForEachPiece(const NXPFlashBlock& block,
                                 const std::function<int(const NXPFlashPiece&)>& visit)
{
    return loaders::ForEachChunk(block.length, PIECE_SIZE, [&](size_t offset, size_t length) {
        NXPFlashPiece piece;
        piece.address = uint32_t(block.address + offset);
        piece.data = block.data + offset;
        piece.length = uint32_t(length);
        piece.copyLength = NXPSerialClass::CopyLength(piece.length);
        piece.firstSector = NXPSerialClass::SectorFromAddress(piece.address);
        // The sector range is inclusive, so the last byte decides: 4096 bytes at 0xF000 end at
        // 0xFFFF in sector 15, whereas without the - 1 sector 16 would be named.
        piece.lastSector = NXPSerialClass::SectorFromAddress(piece.address + piece.copyLength - 1);
        return visit(piece);
    });
}

int NXPFlashWriter::WritePiece(const NXPFlashPiece& piece)
{
    if (!piece.data || piece.length == 0 || piece.length > piece.copyLength ||
        piece.copyLength > PIECE_SIZE)
        return aErrParam;
    std::memcpy(m_piece, piece.data, piece.length);
    std::memset(m_piece + piece.length, PAD_BYTE, piece.copyLength - piece.length);
    // The steps of every piece go to the update engine's log as well.
    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", int(piece.length),
             piece.address);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", int(piece.length),
             NXPSerialClass::WRITE_ADDRESS);
    m_step = "write to RAM";
    int result = m_isp.Write(NXPSerialClass::WRITE_ADDRESS, piece.copyLength, m_piece);
    if (result != aErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        return result;
    }
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", int(piece.firstSector),
             int(piece.lastSector));
    m_step = "prepare";
    result = m_isp.Prepare(piece.firstSector, piece.lastSector);
    if (result != aErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        return result;
    }
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", int(piece.copyLength),
             NXPSerialClass::WRITE_ADDRESS, piece.address);
    m_step = "copy to flash";
    result = m_isp.CopyToFlash(piece.address, NXPSerialClass::WRITE_ADDRESS, piece.copyLength);
    if (result != aErrNone) Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
    return result;
}

int NXPFlashWriter::WriteBlock(const NXPFlashBlock& block, const Progress& progress)
{
    size_t done = 0;
    return ForEachPiece(block, [&](const NXPFlashPiece& piece) -> int {
        const int result = WritePiece(piece);
        if (result != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Flash write of %u bytes to 0x%08X failed: %s ==> %s\n",
                     piece.length, piece.address, m_step, aError_GetErrorText(result));
            return result;
        }
        // Padding is left out of the count, so done ends exactly at block.length.
        done += piece.length;
        if (progress) progress(done, block.length);
        return aErrNone;
    });
}

int NXPFlashWriter::Program(const NXPFlashBlock* blocks, size_t count, const Progress& progress)
{
    // Each failure is logged once: the check and the blocks name their own.
    int result = CheckBlocks(blocks, count);
    const char* step = nullptr;
    if (result == aErrNone) {
        step = "unlock";
        result = m_isp.Unlock();
    }
    if (result == aErrNone) {
        step = "prepare";
        result = m_isp.Prepare(0, NXPSerialClass::LAST_SECTOR);
    }
    if (result == aErrNone) {
        step = "erase";
        result = m_isp.Erase(0, NXPSerialClass::LAST_SECTOR);
    }
    if (result == aErrNone) {
        step = "echo off";
        result = m_isp.SetEcho(false);
    }
    for (size_t i = 0; i < count && result == aErrNone; ++i) {
        step = nullptr;
        result = WriteBlock(blocks[i], progress);
    }
    if (result == aErrNone) {
        step = "echo on";
        result = m_isp.SetEcho(true);
    }
    if (result != aErrNone && step)
        Log::log(DEBUG_NXPSerial, "Flash write stopped at %s ==> %s\n", step,
                 aError_GetErrorText(result));
    return result;
}
