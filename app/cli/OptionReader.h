// A small table-driven reader of command-line options: exact or unique-prefix matching with
// the same number of leading dashes and "=" arguments. Every word it cannot use (an unknown
// or ambiguous option, a missing or unwanted argument, a word that is not an option) is
// handed back as a fault naming it, so that nothing on the command line is ignored.
#ifndef UPDATER_OPTION_READER_H
#define UPDATER_OPTION_READER_H

#include <string>

enum OptionKind {
    OPT_HELP = 0,
    OPT_COMMAND = 1,
    OPT_PARAMETER = 2,
    OPT_HTTPS = 3,
    OPT_HTTP = 4,
    OPT_VERSION = 5,
    OPT_END = -1
};
enum OptionArgument { ARG_NONE = 0, ARG_REQUIRED = 1 };

struct OptionRow {
    int kind;
    const char* text;
    int argument;
    const char* argumentName; // what a required argument is, for "Option -f needs a file name"
};

class OptionReader {
public:
    enum Result { OPTION, FAULT, END };

    // The table ends with a row of kind OPT_END. Words are borrowed.
    OptionReader(const OptionRow* table, int argc, const char* const* argv);

    // The next option (row and argument set), the next fault (fault set to one line naming
    // the word and what is wrong with it), or END when the words are used up.
    Result next(const OptionRow*& row, std::string& argument, std::string& fault);

private:
    // The row the text selects; null with *matches set to how many rows it is a prefix of.
    const OptionRow* match(const std::string& text, std::string* matches) const;

    const OptionRow* m_table;
    int m_argc;
    const char* const* m_argv;
    int m_index = 1;
};

#endif
