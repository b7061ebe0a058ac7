// Directories: test, create, list and delete, and bounded path joining.
#ifndef KESTRELON2_ADIRECTORY_H
#define KESTRELON2_ADIRECTORY_H

#include "aError.h"
#include "aFile.h"

#include <stddef.h>
#include <stdint.h>

typedef struct {
    const char* path; // directory joined with the entry name; valid during the callback
    uint32_t size;    // entry size in bytes, truncated to 32 bits
    uint32_t isDirectory;
} aDirectoryListData;

// Return true to go on listing, false to stop.
typedef bool (*aDirectoryListCallback)(const aDirectoryListData* data, void* ref);

// True when path (may be NULL) names an existing directory.
bool aDirectory_Exists(const char* path);

// Makes sure the directory and its missing ancestors exist. aErrNone when it exists
// afterwards; aErrPermission when a mkdir fails other than for "already exists";
// aErrParam for a NULL path.
aErr aDirectory_Ensure(const char* path, uint16_t mode);

// Calls callback for every entry, "." and ".." included, in the system's order, skipping
// entries whose stat fails and entries whose full path does not fit 2048 bytes.
// aErrParam: NULL path or callback; aErrNotFound: the directory cannot be opened.
aErr aDirectory_List(const char* path, aDirectoryListCallback callback, void* ref);

// Removes an empty directory. aErrUnknown on failure (aErrParam for NULL).
aErr aDirectory_Delete(const char* path);

// Removes a directory and everything below it. aErrNotFound when it cannot be opened;
// otherwise the result of removing the directory itself.
aErr aDirectory_DeleteTree(const char* path);

// Current working directory. aErrParam on failure.
aErr aDirectory_CWD(char* buffer, size_t size);

// Full path of the running program. aErrParam: NULL buffer or size 0; aErrRead: failure.
aErr aDirectory_ExecutableFilePath(char* buffer, size_t size);

// Home directory of the current user (password database, else $HOME, else "" with
// aErrNotFound). Copied with strncpy semantics. aErrParam: NULL buffer or size 0.
aErr aDirectory_GetHomeDirectory(char* buffer, size_t size);

// Joins parts into buffer, inserting "/" between parts unless one is already there.
// The list of further parts ends with NULL; at most ten parts in all.
// aErrParam: NULL buffer, buffer aliasing a part, too many parts; aErrOverrun: no room.
aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...);
aErr aDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second);

#endif
