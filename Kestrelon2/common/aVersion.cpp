// Library version, packed version formats and the feature list.
#include "aVersion.h"

#include "aDefs.h"
#include "kx_version.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

// The library's version is the project's.
#define aVERSION_MAJOR KX_VERSION_MAJOR
#define aVERSION_MINOR KX_VERSION_MINOR
#define aVERSION_PATCH KX_VERSION_PATCH
#define aVERSION_PHASE_SEPARATOR "."
// Leaves room for 14 characters and the terminating 0; snprintf cuts longer text.
#define aVERSION_STRING_SIZE 15
#define aVERSION_FEATURE_SEPARATOR " - "

// Layout of the current packed format.
#define sCURRENT_MARKER_SHIFT 24
#define sCURRENT_MAJOR_SHIFT 16
#define sCURRENT_MINOR_SHIFT 8
#define sCURRENT_FIELD_MASK 0xFFu
// Layout of the legacy packed format.
#define sLEGACY_MAJOR_SHIFT 28
#define sLEGACY_MINOR_SHIFT 24
#define sLEGACY_NIBBLE_MASK 0xFu
#define sLEGACY_PATCH_MASK 0xFFFFFFu
// First version packed in the current layout is 2.15.
#define sFIRST_CURRENT_MAJOR 2
#define sFIRST_CURRENT_MINOR 15

uint8_t aVersion_GetMajor(void)
{
    return aVERSION_MAJOR;
}

uint8_t aVersion_GetMinor(void)
{
    return aVERSION_MINOR;
}

uint32_t aVersion_GetPatch(void)
{
    return aVERSION_PATCH;
}

// The text is formatted once, even when several threads make the first call together. The returned
// pointer refers to static storage, so callers must not free it.
const char* aVersion_GetString(void)
{
    static char text[aVERSION_STRING_SIZE];
    static std::once_flag formatted;
    std::call_once(formatted, [] {
        snprintf(text, sizeof(text), "%d.%d%s%d", aVERSION_MAJOR, aVERSION_MINOR,
                 aVERSION_PHASE_SEPARATOR, aVERSION_PATCH);
    });
    return text;
}

// Chooses the layout from the version itself. 2.14.3 packs as 0x2E000003, with major and minor in
// one nibble each; 2.15.3 puts the marker in the top byte, followed by 0x020F03.
uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch)
{
    if (major > sFIRST_CURRENT_MAJOR ||
        (major == sFIRST_CURRENT_MAJOR && minor >= sFIRST_CURRENT_MINOR)) {
        return (aVERSION_PACKED_MARKER << sCURRENT_MARKER_SHIFT) |
               (static_cast<uint32_t>(major) << sCURRENT_MAJOR_SHIFT) |
               (static_cast<uint32_t>(minor) << sCURRENT_MINOR_SHIFT) | patch;
    }
    return (static_cast<uint32_t>(major & sLEGACY_NIBBLE_MASK) << sLEGACY_MAJOR_SHIFT) |
           (static_cast<uint32_t>(minor & sLEGACY_NIBBLE_MASK) << sLEGACY_MINOR_SHIFT) | patch;
}

bool aVersion_IsLegacyFormat(uint32_t packed)
{
    // In the legacy layout the top byte holds the major and minor nibbles, at most 0x2E for what
    // aVersion_Pack produces, so the marker has to stay above that value for the two layouts to be
    // told apart.
    return (packed >> sCURRENT_MARKER_SHIFT) < aVERSION_PACKED_MARKER;
}

// One 8-bit field of the current layout or one 4-bit field of the legacy layout.
static uint8_t sParseField(uint32_t packed, unsigned currentShift, unsigned legacyShift)
{
    if (aVersion_IsLegacyFormat(packed)) {
        return static_cast<uint8_t>((packed >> legacyShift) & sLEGACY_NIBBLE_MASK);
    }
    return static_cast<uint8_t>((packed >> currentShift) & sCURRENT_FIELD_MASK);
}

uint8_t aVersion_ParseMajor(uint32_t packed)
{
    return sParseField(packed, sCURRENT_MAJOR_SHIFT, sLEGACY_MAJOR_SHIFT);
}

uint8_t aVersion_ParseMinor(uint32_t packed)
{
    return sParseField(packed, sCURRENT_MINOR_SHIFT, sLEGACY_MINOR_SHIFT);
}

// The patch width depends on the layout: the low 24 bits in the legacy one, only the low 8 in the
// current one, where the bits above them hold the minor version.
uint32_t aVersion_ParsePatch(uint32_t packed)
{
    if (aVersion_IsLegacyFormat(packed)) {
        return packed & sLEGACY_PATCH_MASK;
    }
    return packed & sCURRENT_FIELD_MASK;
}

int aVersion_ParseString(uint32_t packed, char* buffer, size_t size)
{
    if (buffer == NULL) {
        // With size 0 snprintf writes nothing and still returns the length needed, so a NULL
        // buffer can be used to measure. For 2.14.3 the result is 6, and the buffer needs 7 bytes.
        size = 0;
    }
    return snprintf(buffer, size, "%d.%d.%u", aVersion_ParseMajor(packed),
                    aVersion_ParseMinor(packed),
                    static_cast<unsigned>(aVersion_ParsePatch(packed)));
}

// The first field that differs decides: 3.0.0 is at least 2.15.9 because of the major number
// alone. Equal versions give true.
bool aVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch, uint8_t bMajor,
                               uint8_t bMinor, uint8_t bPatch)
{
    if (aMajor != bMajor) {
        return aMajor > bMajor;
    }
    if (aMinor != bMinor) {
        return aMinor > bMinor;
    }
    return aPatch >= bPatch;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch)
{
    return aVersion_IsAtLeastCompare(aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PATCH, major, minor,
                                     patch);
}

bool aVersion_HasFeature(const char* name)
{
    if (name == NULL) {
        return false;
    }
    for (size_t i = 0; i < aDefs_GetFeatureCount(); ++i) {
        // The match is exact and case-sensitive.
        if (strcmp(aDefs_GetFeature(i)->name, name) == 0) {
            return true;
        }
    }
    return false;
}

// Builds one "name - description" line per feature, with newlines between lines and none at the
// end. The result is a malloc copy that the caller releases through aVersion_DestroyFeatureList.
// No features gives an empty string, while NULL means failure.
char* aVersion_GetFeatureList(void)
{
    try {
        std::string list;
        for (size_t i = 0; i < aDefs_GetFeatureCount(); ++i) {
            const aFeature* feature = aDefs_GetFeature(i);
            if (i > 0) {
                list += '\n';
            }
            list += feature->name;
            list += aVERSION_FEATURE_SEPARATOR;
            list += feature->description;
        }
        char* copy = static_cast<char*>(malloc(list.size() + 1));
        if (copy != NULL) {
            memcpy(copy, list.c_str(), list.size() + 1);
        }
        // Still NULL when malloc failed, the same answer as for an exception.
        return copy;
    } catch (...) {
        // Running out of memory while the string grows throws, and catching it here keeps the
        // exception from reaching callers that expect only NULL.
        return NULL;
    }
}

aErr aVersion_DestroyFeatureList(char** list)
{
    if (list == NULL || *list == NULL) {
        return aErrParam;
    }
    // The memory came from malloc, so free is its counterpart. Clearing the caller's pointer
    // afterwards makes a second call return aErrParam instead of freeing twice.
    free(*list);
    *list = NULL;
    return aErrNone;
}
