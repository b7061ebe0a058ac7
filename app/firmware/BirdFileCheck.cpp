#include "BirdFileCheck.h"

#include "BirdFile.h"
#include "TextFormat.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

std::string DescribeBirdFileProblem(const std::string& path)
{
    const std::string file = "Firmware file " + path;
    struct stat info = {};
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return file + " does not exist";
        return file + " cannot be read: " + ErrnoText(errno);
    }
    if (!S_ISREG(info.st_mode)) return file + " is not a regular file";
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return file + " cannot be read: " + ErrnoText(errno);
    std::fclose(f);
    if (!BirdFile::VerifyFile(path.c_str())) return file + " is not a firmware file";
    try {
        BirdFile bird(path);
        if (!bird.scanComplete) return file + " is truncated or damaged: its blocks do not add up";
    } catch (const std::runtime_error&) {
        return file + " is truncated or damaged: its contents do not unpack";
    }
    return std::string();
}

std::string DescribeBirdBytesProblem(const uint8_t* bytes, size_t size)
{
    if (!BirdFile::HasSignature(bytes, size))
        return "is not a firmware file: it does not begin with the firmware signature";
    BirdFile bird;
    if (!bird.LoadBytes(bytes, size)) return "is truncated or damaged: its contents do not unpack";
    if (!bird.scanComplete) return "is truncated or damaged: its blocks do not add up";
    return std::string();
}
