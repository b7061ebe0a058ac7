// Link packets: one address byte, one length byte (0..28) and up to 28 data bytes. The wire
// form is exactly those bytes, with no marker or checksum; boundaries follow from the length.
// Packets are heap records created and destroyed only through the functions below; every
// operation checks the record's check word first.
#ifndef KESTRELON2_APACKET_H
#define KESTRELON2_APACKET_H

#include "aCheck.h"
#include "aError.h"

#include <stddef.h>
#include <stdint.h>

#define aPACKET_HEADER_SIZE 2 // address and length bytes
#define aPACKET_MAX_DATA 28   // largest payload
#define aPACKET_MAX_WIRE (aPACKET_HEADER_SIZE + aPACKET_MAX_DATA)

// Payload layout as the UEI layer reads it.
#define aPACKET_CMD_OFFSET 0
#define aPACKET_OPTION_OFFSET 1
#define aPACKET_INDEX_OFFSET 2
#define aPACKET_OPTION_MASK 0x3F
#define aPACKET_INDEX_MASK 0x1F

typedef struct aPacket {
    uint32_t check;                 // aPACKET_CHECK while valid
    uint8_t curSize;                // wire bytes accepted so far (0..30)
    uint8_t address;                // module address; 0 while not yet set
    uint8_t dataSize;               // payload length, 0..28
    uint8_t data[aPACKET_MAX_DATA]; // payload
} aPacket;

// New empty packet (everything zero), or NULL when memory runs out.
aPacket* aPacket_Create(void);

// New complete packet holding a copy of length bytes of data (must not be NULL, even for a
// zero length). NULL when data is NULL, length exceeds 28 or memory runs out.
aPacket* aPacket_CreateWithData(uint8_t address, size_t length, const uint8_t* data);

// New complete packet with the same address, length and data as packet (may be NULL).
// NULL for a NULL or invalid packet, or when memory runs out.
aPacket* aPacket_Copy(const aPacket* packet);

// Data byte 0 into *cmd (must not be NULL; set to 0 on entry).
// aErrParam: cmd NULL; aErrPacket: packet NULL, invalid or without data.
aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd);

// Data byte 1 masked to its option code (low 6 bits) into *option (must not be NULL; set to
// 0 on entry). aErrParam: option NULL; aErrPacket: packet NULL, invalid or shorter than 2.
aErr aPacket_GetOption(const aPacket* packet, uint8_t* option);

// Data byte 2 masked to its entity index (low 5 bits) into *index (must not be NULL; set to
// 0 on entry). aErrParam: index NULL; aErrPacket: packet NULL, invalid or shorter than 3.
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index);

// Clears byte count, address, length and data. aErrParam: packet NULL or invalid.
aErr aPacket_Reset(aPacket* packet);

// Feeds one received wire byte. Test aPacket_IsComplete after every byte; after any error
// the contents are meaningless and the packet must be reset before feeding more.
// aErrParam: packet NULL or invalid; aErrOverrun: more than 30 bytes fed;
// aErrPacket: a zero address byte, a length above 28, or a byte beyond the packet.
aErr aPacket_AddByte(aPacket* packet, uint8_t byte);

// True when packet (may be NULL) is valid and holds all 2 + length wire bytes.
bool aPacket_IsComplete(const aPacket* packet);

// Writes the wire form (address, length, data) into buffer (must not be NULL). size (may be
// NULL) receives 2 + length on success and 0 otherwise.
// aErrParam: packet NULL or invalid, or buffer NULL; aErrOverrun: capacity below 2 + length.
aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t capacity, size_t* size);

// Frees *packet and sets the caller's variable to NULL.
// aErrParam: packet NULL, *packet NULL or invalid (the variable is left as it was).
aErr aPacket_Destroy(aPacket** packet);

#endif
