// Why a firmware file cannot be used, in words a person can act on: the file is missing,
// is not a regular file, cannot be read (with the operating system's reason), is not a
// firmware file, or is truncated or damaged.
#ifndef UPDATER_BIRDFILE_CHECK_H
#define UPDATER_BIRDFILE_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

// Empty when the file at path exists, is a regular readable file with a firmware file's
// header and loads whole; else one line naming the path and what is wrong.
std::string DescribeBirdFileProblem(const std::string& path);

// Empty when size bytes (bytes may be NULL when size is 0) make a whole firmware file: the
// signature and format version, a stream that unpacks and blocks that add up to the image.
// Else what is wrong, as a phrase to follow a name ("is not a firmware file: ...").
std::string DescribeBirdBytesProblem(const uint8_t* bytes, size_t size);

#endif
