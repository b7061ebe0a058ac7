// The library's own version and the packed 32-bit version format modules report.
//
// Current layout: 0x2F marker in bits 31..24, then major, minor and patch bytes.
// Legacy layout: major in bits 31..28, minor in bits 27..24, patch in bits 23..0.
// A value whose top byte is below 0x2F is legacy.
#ifndef KESTRELON2_AVERSION_H
#define KESTRELON2_AVERSION_H

#include "aError.h"

#include <stddef.h>
#include <stdint.h>

#define aVERSION_PACKED_MARKER 0x2Fu

uint8_t aVersion_GetMajor(void);
uint8_t aVersion_GetMinor(void);
uint32_t aVersion_GetPatch(void);

// "major.minor.patch"; formatted once, then returned from a static buffer. Never NULL.
const char* aVersion_GetString(void);

// Packs a version: current layout for versions from 2.15 on, legacy layout (minor masked to
// 4 bits) below.
uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);

// True when packed uses the legacy layout.
bool aVersion_IsLegacyFormat(uint32_t packed);

// Fields of whichever layout packed has (the legacy patch is 24 bits wide).
uint8_t aVersion_ParseMajor(uint32_t packed);
uint8_t aVersion_ParseMinor(uint32_t packed);
uint32_t aVersion_ParsePatch(uint32_t packed);

// Formats "major.minor.patch" into buffer (may be NULL only with size 0) of size bytes,
// truncating as snprintf does. Returns the formatter's count (the untruncated length).
int aVersion_ParseString(uint32_t packed, char* buffer, size_t size);

// True when version a is greater than or equal to version b (major, then minor, then patch).
bool aVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch, uint8_t bMajor,
                               uint8_t bMinor, uint8_t bPatch);

// True when this library's version is at least major.minor.patch.
bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);

// True when name (may be NULL) is the name of a library feature.
bool aVersion_HasFeature(const char* name);

// New string listing the features, one "NAME - Description" line each, joined by newlines
// without a trailing one. NULL when memory runs out. Release with aVersion_DestroyFeatureList.
char* aVersion_GetFeatureList(void);

// Frees *list and sets the caller's variable to NULL. aErrParam: list or *list NULL.
aErr aVersion_DestroyFeatureList(char** list);

#endif
