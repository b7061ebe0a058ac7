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

const OptionRow* OptionReader::match(const std::string& text, std::string* matches) const
{
    const size_t dashes = sDashes(text.c_str());
    const char* body = text.c_str() + dashes;
    const size_t bodyLen = std::strlen(body);
    const OptionRow* prefixMatch = nullptr;
    int prefixCount = 0;
    for (const OptionRow* row = m_table; row->kind != OPT_END; ++row) {
        if (text == row->text) return row;
        if (sDashes(row->text) != dashes) continue;
        const char* rowBody = row->text + dashes;
        if (bodyLen > 0 && std::strlen(rowBody) > bodyLen &&
            std::strncmp(rowBody, body, bodyLen) == 0) {
            prefixMatch = row;
            ++prefixCount;
            if (matches) *matches += std::string(matches->empty() ? "" : ", ") + row->text;
        }
    }
    return prefixCount == 1 ? prefixMatch : nullptr;
}

OptionReader::Result OptionReader::next(const OptionRow*& row, std::string& argument,
                                        std::string& fault)
{
    if (m_index >= m_argc) return END;
    const char* word = m_argv[m_index++];
    if (!word || word[0] != '-' || word[1] == '\0') {
        fault = std::string("Unexpected argument ") + (word ? word : "");
        return FAULT;
    }
    std::string text(word);
    bool hasInline = false;
    std::string inlineArg;
    const size_t eq = text.find('=');
    if (eq != std::string::npos) {
        hasInline = true;
        inlineArg = text.substr(eq + 1);
        text.resize(eq);
    }
    std::string matches;
    const OptionRow* found = match(text, &matches);
    if (!found) {
        fault = matches.find(',') != std::string::npos
                    ? "Ambiguous option " + text + " (" + matches + ")"
                    : "Unknown option " + text;
        return FAULT;
    }
    if (found->argument == ARG_NONE) {
        if (hasInline) {
            fault = std::string("Option ") + found->text + " takes no argument";
            return FAULT;
        }
        row = found;
        argument.clear();
        return OPTION;
    }
    if (hasInline) {
        row = found;
        argument = inlineArg;
        return OPTION;
    }
    if (m_index >= m_argc || !m_argv[m_index] || m_argv[m_index][0] == '-') {
        // The next word stays unread: it is read as an option of its own.
        fault = std::string("Option ") + found->text + " needs " + found->argumentName;
        return FAULT;
    }
    row = found;
    argument = m_argv[m_index++];
    return OPTION;
}
