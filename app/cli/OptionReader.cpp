/*
 * Walks the words once from index 1, and each call to next returns one table row with its
 * argument, using match to find the row. The position is kept in m_index, so a call continues
 * where the last one stopped.
 */
#include "OptionReader.h"

#include <cstring>

OptionReader::OptionReader(const OptionRow* table, int argc, const char* const* argv)
    : m_table(table), m_argc(argc), m_argv(argv)
{
}

static size_t sDashes(const char* text)
{
    size_t n = 0;
    while (text[n] == '-') ++n;
    return n;
}

const OptionRow* OptionReader::match(const std::string& text) const
{
    const size_t dashes = sDashes(text.c_str());
    const char* body = text.c_str() + dashes;
    const size_t bodyLen = std::strlen(body);
    const OptionRow* prefixMatch = nullptr;
    int prefixCount = 0;
    for (const OptionRow* row = m_table; row->kind != OPT_END; ++row) {
        // An exact match wins at once, even if longer options begin with the same text.
        if (text == row->text) return row;
        if (sDashes(row->text) != dashes) continue;
        const char* rowBody = row->text + dashes;
        if (std::strlen(rowBody) > bodyLen && std::strncmp(rowBody, body, bodyLen) == 0) {
            prefixMatch = row;
            ++prefixCount;
        }
    }
    // "--ver" finds "--version" only while no other row, such as "--verbose", begins with it too.
    return prefixCount == 1 ? prefixMatch : nullptr;
}

bool OptionReader::next(const OptionRow*& row, std::string& argument)
{
    while (m_index < m_argc) {
        const char* word = m_argv[m_index++];
        if (!word || word[0] != '-') continue; // not an option
        std::string text(word);
        bool hasInline = false;
        std::string inlineArg;
        // Only the first "=" splits the word: "--url=a=b" gives "--url" and "a=b".
        const size_t eq = text.find('=');
        if (eq != std::string::npos) {
            hasInline = true;
            inlineArg = text.substr(eq + 1);
            text.resize(eq);
        }
        const OptionRow* found = match(text);
        if (!found) continue; // unrecognised or ambiguous: skipped silently
        if (found->argument == ARG_NONE) {
            if (hasInline) continue; // unwanted argument
            row = found;
            argument.clear();
            return true;
        }
        if (hasInline) {
            row = found;
            argument = inlineArg;
            return true;
        }
        // An argument that begins with a dash can therefore be given only in the "=" form.
        if (m_index >= m_argc || !m_argv[m_index] || m_argv[m_index][0] == '-')
            continue; // missing argument; the next word stays unread
        row = found;
        argument = m_argv[m_index++];
        return true;
    }
    return false;
}
