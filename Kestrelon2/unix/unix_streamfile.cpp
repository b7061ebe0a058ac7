// File streams: a stream whose reference is an open aFileHandle.
#include "unix_platform.h"

#include "aFile.h"

static aErr sFileGet(uint8_t* byte, void* reference)
{
    size_t n = 0;
    const aErr e = aFile_Read(static_cast<aFileHandle>(reference), byte, 1, &n);
    if (e != aErrNone) return e;
    return n == 1 ? aErrNone : aErrEOF;
}

static aErr sFileWrite(const uint8_t* data, size_t length, void* reference)
{
    // An empty block succeeds before aFile_Write can refuse a null data pointer.
    if (length == 0) return aErrNone;
    size_t n = 0;
    const aErr e = aFile_Write(static_cast<aFileHandle>(reference), data, length, &n);
    if (e != aErrNone) return e;
    // aFile_Write reports a partial write as success, so the count is what reveals it.
    return n == length ? aErrNone : aErrIO;
}

static aErr sFilePut(const uint8_t* byte, void* reference)
{
    return sFileWrite(byte, 1, reference);
}

static aErr sFileDelete(void* reference)
{
    aFileHandle file = static_cast<aFileHandle>(reference);
    // Only the local copy of the handle is cleared. The result matters, since closing flushes the
    // last buffered bytes.
    return aFile_Close(&file);
}

static aErr sCreate(const char* path, aFileMode mode, aStreamRef* stream)
{
    if (stream) *stream = nullptr;
    if (!path || !stream) return aErrResource;
    aFileHandle file = aFile_Open(path, mode);
    if (!file) return aErrResource;
    // The stream gets callbacks for one direction only: get for input, or put and write for
    // output. From here on sFileDelete closes the file.
    aStreamRef s = mode == kFileRead
                       ? aStream_Create(sFileGet, nullptr, nullptr, sFileDelete, file)
                       : aStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, file);
    if (!s) {
        // No stream took over the file, so it must be closed here.
        aFile_Close(&file);
        return aErrResource;
    }
    *stream = s;
    return aErrNone;
}

aErr aUnix_OpenFileStream(const char* path, bool write, aStreamRef* stream)
{
    return sCreate(path, write ? kFileWrite : kFileRead, stream);
}
