// Files over buffered standard streams, behind a handle with a check word.
#include "aFile.h"

#include "aCheck.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#define FILE_UNBUFFERED_HINT 8192

struct aFile {
    FILE* stream;
    uint32_t mode;
    uint32_t check;
};

static bool sValid(const aFile* file)
{
    return file && file->check == aFILE_CHECK;
}

static bool sReadable(const aFile* file)
{
    // Append counts as readable as well as writable, which holds because aFile_Open opens that
    // mode with "ab+".
    return file->mode == kFileRead || file->mode == kFileAppend;
}

static bool sWritable(const aFile* file)
{
    return file->mode == kFileWrite || file->mode == kFileAppend;
}

static bool sPathUsable(const char* path)
{
    // The scan stops one character past the limit, so a path of exactly aFILE_MAX_PATH characters
    // passes and a longer one is never walked to its end.
    return path && strnlen(path, aFILE_MAX_PATH + 1) <= aFILE_MAX_PATH;
}

bool aFile_Exists(const char* path)
{
    struct stat st;
    if (!sPathUsable(path) || stat(path, &st) != 0) return false;
    // Whatever is not a directory counts, devices and pipes included. Since stat follows symbolic
    // links, a dangling link gives false.
    return !S_ISDIR(st.st_mode);
}

aFileHandle aFile_Open(const char* path, aFileMode mode)
{
    if (!path || !*path || !sPathUsable(path)) return nullptr;
    const char* how = nullptr;
    switch (mode) {
    case kFileRead:
        how = "rb";
        break;
    case kFileWrite:
        how = "wb";
        break;
    case kFileAppend:
        how = "ab+";
        break;
    default:
        return nullptr;
    }
    aFile* file = static_cast<aFile*>(std::calloc(1, sizeof(aFile)));
    if (!file) return nullptr;
    file->stream = std::fopen(path, how);
    if (!file->stream) {
        std::free(file);
        return nullptr;
    }
    file->mode = mode;
    file->check = aFILE_CHECK;
    if (mode == kFileAppend && aFile_Seek(file, 0, kSeekEnd) != aErrNone) {
        std::fclose(file->stream);
        file->check = aCHECK_DEAD;
        std::free(file);
        return nullptr;
    }
    return file;
}

aErr aFile_Close(aFileHandle* file)
{
    if (!file) return aErrParam;
    aFile* f = *file;
    *file = nullptr;
    if (!sValid(f)) return aErrParam;
    aErr err = std::fclose(f->stream) == 0 ? aErrNone : aErrIO;
    f->check = aCHECK_DEAD;
    std::free(f);
    return err;
}

aErr aFile_Read(aFileHandle file, uint8_t* buffer, size_t length, size_t* count)
{
    if (count) *count = 0;
    if (!sValid(file) || !buffer) return aErrParam;
    if (!sReadable(file)) return aErrMode;
    size_t got = std::fread(buffer, 1, length, file->stream);
    if (count) *count = got;
    // A short read is a success: asking for 100 bytes with 40 left gives a count of 40, and the
    // next call gives aErrEOF.
    if (got == 0 && length != 0) return aErrEOF;
    return aErrNone;
}

aErr aFile_Write(aFileHandle file, const uint8_t* data, size_t length, size_t* count)
{
    if (count) *count = 0;
    if (!sValid(file) || !data) return aErrParam;
    if (!sWritable(file)) return aErrMode;
    size_t put = std::fwrite(data, 1, length, file->stream);
    if (count) *count = put;
    // A partial write also returns aErrNone, so callers who need the whole block must compare the
    // count with the length.
    if (put == 0 && length != 0) return aErrIO;
    return aErrNone;
}

aErr aFile_ReadLine(aFileHandle file, char* buffer, size_t size, size_t* length)
{
    if (length) *length = 0;
    if (buffer && size) buffer[0] = '\0';
    if (!sValid(file) || !buffer || !length || size == 0) return aErrParam;
    if (!sReadable(file)) return aErrMode;
    // fgets takes an int, so larger buffers are used only up to that limit.
    int cap = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    if (!std::fgets(buffer, cap, file->stream)) {
        buffer[0] = '\0';
        return std::feof(file->stream) ? aErrEOF : aErrIO;
    }
    size_t n = std::strlen(buffer);
    *length = n;
    // A full buffer without a newline means the line was cut. With size 5 and "abcdef" in the
    // file, "abcd" is returned with aErrOverrun and the next call goes on at "ef". A newline that
    // fits stays in the buffer and is counted.
    if (n == size - 1 && buffer[n - 1] != '\n') return aErrOverrun;
    return aErrNone;
}

aErr aFile_GetPosition(aFileHandle file, size_t* position)
{
    if (position) *position = 0;
    if (!sValid(file) || !position) return aErrParam;
    long pos = std::ftell(file->stream);
    if (pos < 0) return aErrIO;
    *position = static_cast<size_t>(pos);
    return aErrNone;
}

aErr aFile_GetSize(aFileHandle file, size_t* size)
{
    if (!size) return aErrParam;
    *size = 0;
    if (!sValid(file)) return aErrParam;
    long saved = std::ftell(file->stream);
    if (saved < 0 || std::fseek(file->stream, 0, SEEK_END) != 0) return aErrIO;
    long end = std::ftell(file->stream);
    // The old position is restored before the measured end is judged, so a failed ftell does not
    // leave the stream at its end.
    if (std::fseek(file->stream, saved, SEEK_SET) != 0 || end < 0) return aErrIO;
    *size = static_cast<size_t>(end);
    return aErrNone;
}

aErr aFile_Seek(aFileHandle file, long offset, aFileSeekOrigin origin)
{
    if (!sValid(file)) return aErrParam;
    long base = 0;
    if (origin == kSeekCurrent) {
        base = std::ftell(file->stream);
        if (base < 0) return aErrIO;
    }
    size_t size = 0;
    // This moves the stream and puts it back, so the base taken above for kSeekCurrent still
    // holds.
    if (aFile_GetSize(file, &size) != aErrNone) return aErrIO;
    if (origin == kSeekEnd) base = static_cast<long>(size);
    long target = base + offset;
    // The end itself is a legal target, but nothing beyond it. In a 100-byte file, kSeekEnd with
    // offset -10 lands on 90, while offset 1 gives 101 and aErrRange.
    if (target < 0 || static_cast<size_t>(target) > size) return aErrRange;
    if (std::fseek(file->stream, target, SEEK_SET) != 0 || std::ftell(file->stream) < 0)
        return aErrIO;
    return aErrNone;
}

aErr aFile_SetUnbuffered(aFileHandle file)
{
    if (!sValid(file)) return aErrParam;
    if (!sWritable(file)) return aErrMode;
    if (std::setvbuf(file->stream, nullptr, _IONBF, FILE_UNBUFFERED_HINT) != 0) return aErrMode;
    return aErrNone;
}

aErr aFile_Printf(aFileHandle file, const char* format, ...)
{
    if (!sValid(file) || !format) return aErrParam;
    if (!sWritable(file)) return aErrMode;
    va_list args;
    va_start(args, format);
    int r = std::vfprintf(file->stream, format, args);
    va_end(args);
    return r < 0 ? aErrIO : aErrNone;
}

aErr aFile_Delete(const char* path)
{
    if (!path) return aErrParam;
    // Null was ruled out above, so a refusal here can only mean that the path is too long.
    if (!sPathUsable(path)) return aErrFileNameLength;
    if (unlink(path) == 0) return aErrNone;
    switch (errno) {
    case ENOENT:
        return aErrNotFound;
    case EACCES:
    case EPERM:
        return aErrPermission;
    default:
        return aErrIO;
    }
}
