/*
 * Owns the anonymous memory mapping that holds a decompressed image. Reserve maps the largest size
 * that may be needed, Prepare can bring in pages before they are written, and Keep gives back the
 * pages beyond the bytes used. m_capacity counts usable bytes, while m_mapped is the page-rounded
 * length that munmap needs. Reserve must come first, and it discards any earlier mapping along
 * with the pointers into it.
 */
#include "BirdImage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BIRD_IMAGE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BIRD_IMAGE_ASAN 1
#endif
#ifdef BIRD_IMAGE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// With 4096-byte pages 5000 becomes 8192. A size near the top of size_t wraps to a small result,
// which Reserve detects.
size_t sPageRound(size_t n)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

// Under AddressSanitizer the bytes past the valid part of the last page are marked
// unreadable, so a reader that strays past the image is caught as with a heap buffer.
void sPoison(uint8_t* from, size_t n)
{
#ifdef BIRD_IMAGE_ASAN
    if (n) ASAN_POISON_MEMORY_REGION(from, n);
#else
    (void)from;
    (void)n;
#endif
}

void sUnpoison(uint8_t* from, size_t n)
{
#ifdef BIRD_IMAGE_ASAN
    if (n) ASAN_UNPOISON_MEMORY_REGION(from, n);
#else
    (void)from;
    (void)n;
#endif
}

} // namespace

BirdImage::~BirdImage()
{
    Release();
}

// The mapping keeps its address, so pointers into the image survive the move; the emptied source
// has nothing left to unmap.
BirdImage::BirdImage(BirdImage&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_capacity(std::exchange(other.m_capacity, 0)),
      m_mapped(std::exchange(other.m_mapped, 0))
{
}

BirdImage& BirdImage::operator=(BirdImage&& other) noexcept
{
    if (this != &other) {
        Release();
        m_data = std::exchange(other.m_data, nullptr);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_mapped = std::exchange(other.m_mapped, 0);
    }
    return *this;
}

bool BirdImage::Reserve(size_t capacity)
{
    Release();
    if (capacity == 0) return true;
    const size_t mapped = sPageRound(capacity);
    if (mapped < capacity) return false;
    // MAP_NORESERVE: pages are only charged when decompression writes them.
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    m_data = static_cast<uint8_t*>(p);
    m_capacity = capacity;
    m_mapped = mapped;
    return true;
}

void BirdImage::Prepare(size_t offset, size_t n)
{
#ifdef MADV_POPULATE_WRITE
    if (!m_data || offset >= m_capacity) return;
    if (n > m_capacity - offset) n = m_capacity - offset;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t start = offset / page * page;
    const size_t end = sPageRound(offset + n);
    // Only a head start: the result is ignored because an untouched page is still supplied on its
    // first write.
    madvise(m_data + start, end - start, MADV_POPULATE_WRITE);
#else
    (void)offset;
    (void)n;
#endif
}

void BirdImage::Keep(size_t used)
{
    if (!m_data) return;
    if (used > m_capacity) used = m_capacity;
    if (used == 0) {
        Release();
        return;
    }
    const size_t keep = sPageRound(used);
    // Keeping 5000 of 40000 bytes with 4096-byte pages cuts the mapping from 40960 to 8192 without
    // moving its start.
    if (keep < m_mapped) {
        munmap(m_data + keep, m_mapped - keep);
        m_mapped = keep;
    }
    m_capacity = used;
    sPoison(m_data + used, m_mapped - used);
}

void BirdImage::Release()
{
    if (m_data) {
        // Marks belong to addresses, so they are cleared before another mapping can reuse the
        // range.
        sUnpoison(m_data, m_mapped);
        munmap(m_data, m_mapped);
    }
    m_data = nullptr;
    m_capacity = 0;
    m_mapped = 0;
}
