// Reading a whole file that must be a regular file. The file is opened without blocking, so a
// FIFO or a device node named where a file belongs is refused instead of stopping the
// program; a symbolic link is refused too where the caller asks for it.
#ifndef UPDATER_REGULAR_FILE_H
#define UPDATER_REGULAR_FILE_H

#include <cstddef>
#include <string>

enum class FileLinks {
    Follow, // a symbolic link to a regular file is read (a file the user names)
    Refuse, // a symbolic link is refused (a file inside the store)
};

// Replaces bytes with the whole file at path. False when it cannot be opened or read, is a
// symbolic link (with FileLinks::Refuse), is not a regular file or holds more than maxBytes;
// then reason says why in a few words ("is a symbolic link", "is not a regular file", "is
// larger than 1048576 bytes", or the system's reason), bytes is empty and errno is set
// (ENOENT for a file that does not exist, ELOOP for a refused link, EINVAL for a file that is
// not regular, EFBIG for one over maxBytes).
bool ReadRegularFile(const std::string& path, FileLinks links, size_t maxBytes, std::string& bytes,
                     std::string& reason);

// Empty when path is missing or is a regular file (not a link); else why it may not be
// replaced by a store write: "is a symbolic link" or "is not a regular file".
std::string DescribeReplacedFileProblem(const std::string& path);

// Empty when path is a folder and no symbolic link; else "is a symbolic link", "is not a
// folder", or the system's reason (for a path that does not exist: "does not exist").
std::string DescribeOwnFolderProblem(const std::string& path);

#endif
