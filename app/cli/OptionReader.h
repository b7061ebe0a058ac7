// A small table-driven reader of command-line options: exact or unique-prefix matching with
// the same number of leading dashes, "=" arguments, silent skipping of faulty options and
// non-option words.
#ifndef UPDATER_OPTION_READER_H
#define UPDATER_OPTION_READER_H

#include <string>

enum OptionKind {
    OPT_HELP = 0,
    OPT_COMMAND = 1,
    OPT_PARAMETER = 2,
    OPT_HTTPS = 3,
    OPT_HTTP = 4,
    OPT_END = -1
};
enum OptionArgument { ARG_NONE = 0, ARG_REQUIRED = 1 };

struct OptionRow {
    int kind;
    const char* text;
    int argument;
};

class OptionReader {
public:
    // The table ends with a row of kind OPT_END. Words are borrowed.
    OptionReader(const OptionRow* table, int argc, const char* const* argv);

    // The next option read without error; false when the words are used up.
    bool next(const OptionRow*& row, std::string& argument);

private:
    const OptionRow* match(const std::string& text) const;

    const OptionRow* m_table;
    int m_argc;
    const char* const* m_argv;
    int m_index = 1;
};

#endif
