/*
 * Keeps a flash image on disk through a descriptor held open between saves. save compares the
 * change with the layout recorded by the last successful write and picks append or rewrite,
 * falling back to rewrite when append fails. rewrite records that layout and reopens the file;
 * append then advances only the recorded size.
 */
#include "flash_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

namespace vm {

namespace {

constexpr size_t kHeaderSize = 8; // address u32 BE, length u32 BE

bool sWriteAt(int fd, const uint8_t* bytes, size_t length, uint64_t offset)
{
    while (length > 0) {
        const ssize_t n = pwrite(fd, bytes, length, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure, or the loop could spin forever.
        if (n <= 0) return false;
        bytes += n;
        length -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

} // namespace

FlashFile::~FlashFile()
{
    if (m_fd >= 0) close(m_fd);
}

bool FlashFile::save(const FlashImage& image, uint32_t address, size_t length, std::string* error)
{
    const auto& segments = image.segments();
    // With 64 bytes held at 0x100, a write at 0x140 appends; one at 0x120 alters stored bytes and
    // needs a rewrite.
    const bool extendsLast = m_fd >= 0 && length > 0 && !segments.empty() &&
                             segments.size() == m_segments &&
                             std::prev(segments.end())->first == m_lastAddress &&
                             uint64_t(m_lastAddress) + m_lastSize == address;
    if (extendsLast && append(image, error)) return true;
    return rewrite(image, error);
}

bool FlashFile::append(const FlashImage& image, std::string* error)
{
    const std::vector<uint8_t>& last = std::prev(image.segments().end())->second;
    const uint64_t end = m_lastHeader + kHeaderSize + m_lastSize;
    const uint32_t size = uint32_t(last.size());
    const uint8_t header[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8),
                               uint8_t(size)};
    // The bytes first, then the length that takes them in.
    if (!sWriteAt(m_fd, last.data() + m_lastSize, last.size() - m_lastSize, end) ||
        !sWriteAt(m_fd, header, sizeof header, m_lastHeader + 4)) {
        *error = m_path + ": " + strerror(errno);
        // Dropping the descriptor makes save rewrite the file, replacing any partly appended
        // bytes.
        close(m_fd);
        m_fd = -1;
        return false;
    }
    m_lastSize = last.size();
    return true;
}

bool FlashFile::rewrite(const FlashImage& image, std::string* error)
{
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    const std::vector<uint8_t> bytes = image.serialize();
    if (!writeFileAtomically(m_path, std::string(bytes.begin(), bytes.end()), error)) return false;
    const auto& segments = image.segments();
    m_segments = segments.size();
    if (segments.empty()) return true; // nothing to append to: rewritten again next time
    m_lastAddress = std::prev(segments.end())->first;
    m_lastSize = std::prev(segments.end())->second.size();
    // The last segment ends the serialized image: 200 bytes with a final 64-byte segment put its
    // header at 128.
    m_lastHeader = bytes.size() - m_lastSize - kHeaderSize;
    // If open fails, m_fd is negative and the next save rewrites.
    m_fd = open(m_path.c_str(), O_WRONLY | O_CLOEXEC);
    return true;
}

} // namespace vm
