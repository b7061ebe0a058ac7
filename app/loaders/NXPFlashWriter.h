// Writing firmware blocks into an LPC17xx's flash through its boot loader: every block is
// checked before anything is erased, and each block goes out in pieces of at most 4096 bytes
// through the RAM buffer at NXPSerialClass::WRITE_ADDRESS. A piece is padded with 0xFF
// (erased flash) to the size of its copy, so what is written to RAM, prepared and copied to
// flash is exactly the piece and its padding, never stale RAM.
#ifndef UPDATER_NXPFLASHWRITER_H
#define UPDATER_NXPFLASHWRITER_H

#include "NXPSerial.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// One firmware block: its flash address and bytes (borrowed).
struct NXPFlashBlock {
    uint32_t address;
    const uint8_t* data;
    size_t length;
};

// One piece of a block on its way to flash.
struct NXPFlashPiece {
    uint32_t address;     // where it goes in flash
    const uint8_t* data;  // its bytes within the block
    uint32_t length;      // bytes of the block (1 to PIECE_SIZE)
    uint32_t copyLength;  // CopyLength(length): bytes written to RAM and copied
    uint32_t firstSector; // the sectors the copy touches
    uint32_t lastSector;
};

class NXPFlashWriter {
public:
    static constexpr uint32_t PIECE_SIZE = NXPSerialClass::MAX_COPY;
    static constexpr uint8_t PAD_BYTE = 0xFF;

    // Called after each piece with the bytes of the block done so far and its length.
    using Progress = std::function<void(size_t done, size_t total)>;

    // Borrows the client (connected, and synchronised earlier) for the writer's lifetime.
    explicit NXPFlashWriter(NXPSerialClass& isp) : m_isp(isp) {}

    // Checks every block: not empty (data must not be NULL), starting on a 256-byte boundary,
    // its padded pieces inside the flash and clear of every other block's. aErrParam for
    // the first block that fails (logged with its index and why); blocks may be NULL when
    // count is 0.
    static int CheckBlocks(const NXPFlashBlock* blocks, size_t count);

    // Flash bytes a block of `length` bytes takes once its last piece is padded.
    static uint32_t PaddedLength(size_t length);

    // The one loop over the pieces of a block: visit(piece) for each, in address order,
    // stopping at the first nonzero result, which is returned.
    static int ForEachPiece(const NXPFlashBlock& block,
                            const std::function<int(const NXPFlashPiece&)>& visit);

    // Writes one piece: Write(WRITE_ADDRESS, copyLength, piece and padding), Prepare(first,
    // last), CopyToFlash(address, WRITE_ADDRESS, copyLength). Errors of those calls.
    int WritePiece(const NXPFlashPiece& piece);

    // Writes every piece of a block (progress may be empty). On failure the piece's address
    // and step are logged once, and the error returned.
    int WriteBlock(const NXPFlashBlock& block, const Progress& progress);

    // The whole write: CheckBlocks, Unlock, Prepare and Erase of sectors 0 to 29, echo off,
    // every block, echo on. Nothing is erased when a block fails the check. The chip stays
    // in its boot loader (ExecuteFrom is the caller's).
    int Program(const NXPFlashBlock* blocks, size_t count, const Progress& progress);

private:
    NXPSerialClass& m_isp;
    uint8_t m_piece[PIECE_SIZE];
    const char* m_step = "";
};

#endif
