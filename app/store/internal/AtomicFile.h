// Whole-file replacement that never leaves a truncated file behind: the bytes go to a new
// hidden file in the same directory, are flushed to the disk and then renamed over the old
// file. A crash or a full disk leaves either the old file or the new one.
#ifndef UPDATER_ATOMICFILE_H
#define UPDATER_ATOMICFILE_H

#include "aError.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Replaces path with length bytes from data (may be NULL only when length is 0). An
// existing file's permission bits are kept.
// aErrNone: done. aErrNotFound: the new file cannot be created, or the existing file may
// not be written (errno tells why).
// aErrIO: writing, flushing or renaming failed (errno tells why); the old file is as it was
// and the new one is removed.
aErr AtomicWriteFile(const std::string& path, const uint8_t* data, size_t length);

#endif
