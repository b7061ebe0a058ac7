// A stream that writes into memory, for code under test that prints to a FILE*.
#ifndef TESTS_SUPPORT_MEMORYFILE_H
#define TESTS_SUPPORT_MEMORYFILE_H

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

class MemoryFile {
public:
    MemoryFile() : m_stream(open_memstream(&m_buf, &m_len)) {}
    ~MemoryFile()
    {
        std::fclose(m_stream);
        std::free(m_buf);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    FILE* stream() const { return m_stream; }
    // Everything written so far.
    std::string text()
    {
        std::fflush(m_stream);
        return std::string(m_buf, m_len);
    }

private:
    char* m_buf = nullptr;
    size_t m_len = 0;
    FILE* m_stream;
};

} // namespace testsupport

#endif
