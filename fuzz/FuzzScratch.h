// A scratch file for fuzz targets whose parser reads from a path: one file per process,
// rewritten for every input and removed when the process ends.
#ifndef FUZZ_FUZZSCRATCH_H
#define FUZZ_FUZZSCRATCH_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace fuzzscratch {

inline const char* Path()
{
    // A plain array: it is still there when the exit handler runs.
    static char name[] = "/tmp/kx_fuzz.XXXXXX";
    static const bool made = [] {
        int fd = mkstemp(name);
        if (fd < 0) return false;
        close(fd);
        std::atexit([] { unlink(name); });
        return true;
    }();
    return made ? name : nullptr;
}

// Writes the input to the scratch file; its path, or NULL when it cannot be written.
inline const char* Write(const uint8_t* data, size_t size)
{
    const char* path = Path();
    FILE* out = path ? std::fopen(path, "wb") : nullptr;
    if (!out) return nullptr;
    const bool ok = std::fwrite(data, 1, size, out) == size;
    return std::fclose(out) == 0 && ok ? path : nullptr;
}

} // namespace fuzzscratch

#endif
