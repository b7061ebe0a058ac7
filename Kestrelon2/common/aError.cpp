// Names and descriptions of the library's error codes.
#include "aError.h"

namespace {

// Translates error codes to text by using the code as an index into one constant table. Both
// public functions go through sEntry, which maps codes outside the table to the last entry, so
// they return a valid string for any int. The strings are static and must not be freed.
struct sErrorEntry {
    const char* name;
    const char* description;
};

// Indexed by code, aErrNone to aErrUnknown.
const sErrorEntry sErrorTable[] = {
    {"aErrNone", "Success, no error"},
    {"aErrMemory", "Memory allocation"},
    {"aErrParam", "Invalid parameter"},
    {"aErrNotFound", "Not found"},
    {"aErrFileNameLength", "File name too long"},
    {"aErrBusy", "Resource busy"},
    {"aErrIO", "Input/Output error"},
    {"aErrMode", "Invalid Mode"},
    {"aErrWrite", "Write error"},
    {"aErrRead", "Read error"},
    {"aErrEOF", "End of file"},
    {"aErrNotReady", "Not ready, no bytes available"},
    {"aErrPermission", "Insufficient permissions"},
    {"aErrRange", "Value out of range"},
    {"aErrSize", "Invalid Size"},
    {"aErrOverrun", "Buffer/queue overrun"},
    {"aErrParse", "Parse error"},
    {"aErrConfiguration", "Configuration error"},
    {"aErrTimeout", "Timeout occurred"},
    {"aErrInitialization", "Initialization error"},
    {"aErrVersion", "Invalid version"},
    {"aErrUnimplemented", "Functionality unimplemented"},
    {"aErrDuplicate", "Duplicate request"},
    {"aErrCancel", "Cancellation occurred, or did not complete"},
    {"aErrPacket", "Packet byte invalid"},
    {"aErrConnection", "Connection error"},
    {"aErrIndexRange", "Index out of range"},
    {"aErrShortCommand", "Kestrelon command to short"},
    {"aErrInvalidEntity", "Invalid entity error"},
    {"aErrInvalidOption", "Invalid option code"},
    {"aErrResource", "Resource unavailable"},
    {"aErrMedia", "Media error"},
    {"aErrAsyncReturn", "Asynchronous return error"},
    {"aErrStreamStale", "Stream value is stale"},
    {"aErrUnknown", "Unknown error"},
};

// Catches a missing or surplus row at compile time, but not two swapped rows: the order must be
// kept by hand to match the codes.
static_assert(sizeof(sErrorTable) / sizeof(sErrorTable[0]) == aErrLast + 1,
              "one entry per error code");

// Codes outside the table (negative ones included) read as aErrUnknown.
const sErrorEntry& sEntry(int code)
{
    // The parameter is an int so that negative codes arrive unchanged and are caught here, before
    // the indexing. With 35 entries the last valid code is 34, so 35 and -1 both read as
    // aErrUnknown.
    if (code < 0 || code > aErrLast) {
        code = aErrUnknown;
    }
    return sErrorTable[code];
}

} // namespace

const char* aError_GetErrorText(int code)
{
    // Gives the identifier itself, such as "aErrTimeout" for 18.
    return sEntry(code).name;
}

const char* aError_GetErrorDescription(int code)
{
    // Gives the readable phrase from the same row, "Timeout occurred" for 18.
    return sEntry(code).description;
}
