// Files: a buffered standard stream wrapped in a validated handle. Every operation reports
// an aErr code except where it answers yes/no or returns a handle.
#ifndef KESTRELON2_AFILE_H
#define KESTRELON2_AFILE_H

#include "aError.h"

#include <stddef.h>
#include <stdint.h>

#define aDIR_PATH_SEP "/"
#define aFILE_MAX_PATH 4096

typedef enum {
    kFileRead = 0,   // "rb"
    kFileWrite = 1,  // "wb": creates or truncates
    kFileAppend = 2, // "ab+": positioned at the end; may be read and written
    kFileInvalidMode = 3
} aFileMode;

typedef enum { kSeekStart = 0, kSeekCurrent = 1, kSeekEnd = 2 } aFileSeekOrigin;

typedef struct aFile* aFileHandle;

// True when path (may be NULL) names an existing object that is not a directory.
bool aFile_Exists(const char* path);

// Opens path (must not be NULL or empty, at most 4096 characters) in the given mode.
// Returns a new handle, or NULL on any failure.
aFileHandle aFile_Open(const char* path, aFileMode mode);

// Closes *file and nulls the caller's variable, also when it fails.
// aErrParam: file NULL, *file NULL or not an open handle.
aErr aFile_Close(aFileHandle* file);

// Reads up to length bytes. count (may be NULL) receives the number read.
// aErrParam: bad handle or NULL buffer; aErrMode: not readable; aErrEOF: nothing read for
// a non-zero length.
aErr aFile_Read(aFileHandle file, uint8_t* buffer, size_t length, size_t* count);

// Writes length bytes. count (may be NULL) receives the number written.
// aErrParam: bad handle or NULL data; aErrMode: not writable; aErrIO: nothing written for a
// non-zero length.
aErr aFile_Write(aFileHandle file, const uint8_t* data, size_t length, size_t* count);

// Reads one line with its newline, as fgets would. buffer is set to "" and *length to 0
// first. aErrParam: bad handle, NULL buffer or NULL length; aErrMode: not readable;
// aErrEOF: end of file with nothing read; aErrIO: other read failure; aErrOverrun: the line
// filled the buffer without its newline (the buffer holds the first size - 1 characters).
aErr aFile_ReadLine(aFileHandle file, char* buffer, size_t size, size_t* length);

// Moves to offset from the origin. aErrRange: target below 0 or beyond the file size
// (position unchanged); aErrIO: the position or size cannot be read or set.
aErr aFile_Seek(aFileHandle file, long offset, aFileSeekOrigin origin);

// *size (must not be NULL) gets the file size; 0 with aErrIO when it cannot be measured.
aErr aFile_GetSize(aFileHandle file, size_t* size);

// *position (must not be NULL) gets the current byte offset. aErrIO when unreadable.
aErr aFile_GetPosition(aFileHandle file, size_t* position);

// Makes a writable stream unbuffered. aErrMode: not writable, or refused.
aErr aFile_SetUnbuffered(aFileHandle file);

// Formatted write. aErrMode: not writable; aErrIO: the write failed.
aErr aFile_Printf(aFileHandle file, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Removes a file. aErrParam: NULL path; aErrFileNameLength: over 4096 characters;
// aErrNotFound: missing; aErrPermission: permission denied; aErrIO: other failure.
aErr aFile_Delete(const char* path);

#endif
