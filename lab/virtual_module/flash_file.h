// The --flash-file kept in step with a device's flash image as the loader writes it: a block
// that extends the image's last segment is appended to the file (its bytes, then the
// segment's new length), any other change rewrites the file atomically. Rewriting the whole
// image after every block made a transfer cost the square of its size.
#ifndef VM_FLASH_FILE_H
#define VM_FLASH_FILE_H

#include "upgrade_state.h"

#include <cstdint>
#include <string>

namespace vm {

class FlashFile {
public:
    explicit FlashFile(std::string path) : m_path(std::move(path)) {}
    ~FlashFile();
    FlashFile(const FlashFile&) = delete;
    FlashFile& operator=(const FlashFile&) = delete;

    // After image changed by a write of length bytes at address (length 0: a change of any
    // other kind, or none): the file holds the image. False with a message in *error.
    bool save(const FlashImage& image, uint32_t address, size_t length, std::string* error);

private:
    bool rewrite(const FlashImage& image, std::string* error);
    bool append(const FlashImage& image, std::string* error);

    std::string m_path;
    int m_fd = -1;         // the file as last written (-1: rewrite next time)
    size_t m_segments = 0; // the image's layout the file holds
    uint32_t m_lastAddress = 0;
    size_t m_lastSize = 0;
    uint64_t m_lastHeader = 0; // file offset of the last segment's header
};

} // namespace vm

#endif
