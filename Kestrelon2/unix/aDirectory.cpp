// Directories: existence, recursive creation, listing, deletion and bounded path joining.
#include "aDirectory.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Wraps the POSIX directory calls, turning their outcomes into aErr codes, and builds paths into
// caller-supplied buffers. Listing and tree deletion both pass each entry name through
// aDirectory_JoinPath, which ends in sBuildPathV, the one place where separators and buffer limits
// are handled. Recursive creation works on its own std::string copy of the path. No state is kept
// between calls, so no call depends on an earlier one.
#define DIR_ENTRY_PATH_SIZE 2048
#define BUILDPATH_MAX_PARTS 10

bool aDirectory_Exists(const char* path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir that accepts an existing directory; aErrPermission on any other failure.
static aErr sMakeDirectory(const std::string& path, uint16_t mode)
{
    if (aDirectory_Exists(path.c_str())) return aErrNone;
    // EEXIST counts as success because another process may create the directory between the test
    // above and this call.
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return aErrPermission;
    return aErrNone;
}

aErr aDirectory_Ensure(const char* path, uint16_t mode)
{
    if (!path || !*path) return aErrParam;
    if (aDirectory_Exists(path)) return aErrNone;
    const std::string full(path);

    // Find the deepest existing ancestor; creation starts after it.
    size_t start = 0;
    // Cuts one component at a time from the right. For "/a/b/c" with only "/a" present, "/a/b" is
    // tried, then "/a" matches at cut 2, so start is 3; the walk below makes "/a/b" and the final
    // call makes "/a/b/c".
    std::string prefix = full;
    for (;;) {
        size_t cut = prefix.find_last_of('/');
        if (cut == std::string::npos || cut == 0) {
            start = 0;
            break;
        }
        prefix.resize(cut);
        if (aDirectory_Exists(prefix.c_str())) {
            start = cut + 1;
            break;
        }
    }

    // Walk forwards creating each missing component.
    aErr result = aErrNone;
    for (size_t sep = full.find('/', start); sep != std::string::npos;
         sep = full.find('/', sep + 1)) {
        // Skips the root slash and doubled slashes, so "a//b" tries "a" only once.
        if (sep == 0 || full[sep - 1] == '/') continue; // empty component
        result = sMakeDirectory(full.substr(0, sep), mode);
        if (result != aErrNone) return result;
    }
    return sMakeDirectory(full, mode);
}

aErr aDirectory_List(const char* path, aDirectoryListCallback callback, void* ref)
{
    if (!path || !callback) return aErrParam;
    DIR* dir = opendir(path);
    if (!dir) return aErrNotFound;
    char entryPath[DIR_ENTRY_PATH_SIZE];
    while (struct dirent* entry = readdir(dir)) {
        if (aDirectory_JoinPath(entryPath, sizeof entryPath, path, entry->d_name) != aErrNone)
            continue; // does not fit the buffer
        struct stat st;
        // stat follows symbolic links, so a link to a directory is reported as a directory and a
        // dangling link is skipped.
        if (stat(entryPath, &st) != 0) continue;
        aDirectoryListData data;
        data.path = entryPath;
        data.size = static_cast<uint32_t>(st.st_size);
        data.isDirectory = S_ISDIR(st.st_mode) ? 1 : 0;
        if (!callback(&data, ref)) break;
    }
    closedir(dir);
    return aErrNone;
}

aErr aDirectory_Delete(const char* path)
{
    if (!path) return aErrParam;
    return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

aErr aDirectory_DeleteTree(const char* path)
{
    if (!path) return aErrParam;
    DIR* dir = opendir(path);
    if (!dir) return aErrNotFound;
    char entryPath[DIR_ENTRY_PATH_SIZE];
    aErr err = aErrNone;
    while (struct dirent* entry = readdir(dir)) {
        // Without this the recursion would re-enter the same directory through "." or climb into
        // its parent through "..".
        if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
        if (aDirectory_JoinPath(entryPath, sizeof entryPath, path, entry->d_name) != aErrNone)
            continue; // does not fit the buffer; the final rmdir then reports the leftover
        struct stat st;
        // lstat does not follow links, so a link to a directory is unlinked itself and the tree it
        // points to is left alone.
        if (lstat(entryPath, &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            err = aDirectory_DeleteTree(entryPath);
            if (err != aErrNone) break;
        } else if (unlink(entryPath) != 0) {
            std::perror("aDirectory_DeleteTree");
            std::fputs("---error unlink-ing file [", stdout);
            std::fputs(entryPath, stdout);
            std::fputs("]\n", stdout);
            break;
        }
    }
    closedir(dir);
    (void)err;
    // rmdir refuses a directory that still has entries, so anything left behind by an early break
    // or a skipped entry surfaces here as aErrUnknown, which also stops the loop of the calling
    // level.
    return aDirectory_Delete(path);
}

aErr aDirectory_CWD(char* buffer, size_t size)
{
    if (!buffer || size == 0 || !getcwd(buffer, size)) return aErrParam;
    return aErrNone;
}

aErr aDirectory_ExecutableFilePath(char* buffer, size_t size)
{
    if (!buffer || size == 0) return aErrParam;
    // readlink adds no terminator; reading at most size - 1 bytes keeps room for the one stored
    // below.
    ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
    if (n < 0) {
        buffer[0] = '\0';
        return aErrRead;
    }
    buffer[n] = '\0';
    return aErrNone;
}

aErr aDirectory_GetHomeDirectory(char* buffer, size_t size)
{
    if (!buffer || size == 0) return aErrParam;
    const char* home = nullptr;
    struct passwd pwd;
    struct passwd* found = nullptr;
    char scratch[4096];
    // A missing user gives return value 0 with found null, hence both tests. The strings live in
    // scratch, which must outlast the copy below.
    if (getpwuid_r(getuid(), &pwd, scratch, sizeof scratch, &found) == 0 && found && found->pw_dir)
        home = found->pw_dir;
    if (!home) home = std::getenv("HOME");
    if (!home) {
        buffer[0] = '\0';
        return aErrNotFound;
    }
    std::strncpy(buffer, home, size);
    // strncpy leaves the buffer unterminated when home has size or more characters.
    buffer[size - 1] = '\0';
    return aErrNone;
}

static aErr sBuildPathV(char* buffer, size_t size, const char* first, va_list args)
{
    if (!buffer) return aErrParam;
    if (size) buffer[0] = '\0';
    if (!first || buffer == first) return aErrParam;

    const char* parts[BUILDPATH_MAX_PARTS];
    size_t count = 0;
    for (const char* part = va_arg(args, const char*); part; part = va_arg(args, const char*)) {
        // Nine further parts plus first make the ten allowed. The whole list is checked before any
        // part is copied.
        if (part == buffer || count == BUILDPATH_MAX_PARTS - 1) return aErrParam;
        parts[count++] = part;
    }

    size_t len = std::strlen(first);
    if (size == 0 || len >= size - 1) return aErrOverrun;
    std::memcpy(buffer, first, len + 1);

    for (size_t i = 0; i < count; ++i) {
        // The checks keep len below size - 1, so this unsigned subtraction cannot wrap. With size
        // 10, "ab" and "cde": room is 7, the slash makes it 6, and 3 characters fit, giving
        // "ab/cde".
        size_t room = size - len - 1;
        // An empty first part also gets a separator, so "" and "b" give "/b".
        if (room > 1 && (len == 0 || buffer[len - 1] != '/') && parts[i][0] != '/') {
            buffer[len++] = '/';
            buffer[len] = '\0';
            room -= 1;
        }
        size_t partLen = std::strlen(parts[i]);
        if (partLen >= room) return aErrOverrun;
        std::memcpy(buffer + len, parts[i], partLen + 1);
        len += partLen;
    }
    return aErrNone;
}

aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...)
{
    va_list args;
    va_start(args, first);
    aErr err = sBuildPathV(buffer, size, first, args);
    va_end(args);
    return err;
}

aErr aDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second)
{
    // The null pointer ends the variadic list; without it va_arg would read past the arguments.
    return aDirectory_BuildPath(buffer, size, first, second, static_cast<const char*>(nullptr));
}
