// Console implementation of the display: messages to standard output and standard error,
// progress bars and spinners drawn only when standard output is a terminal.
#ifndef UPDATER_CLI_DISPLAY_H
#define UPDATER_CLI_DISPLAY_H

#include "UpdaterDisplayInterface.h"

#include <cstdio>

class CLI_Display : public UpdaterDisplayInterface {
public:
    // Switches standard output and standard error to unbuffered mode.
    CLI_Display();
    // For tests: write to the given streams and decide "terminal" from the descriptor of
    // `out`. The streams are borrowed.
    CLI_Display(FILE* out, FILE* err);

    // Sends information lines (and the progress drawing) to `out` from now on: standard error
    // when standard output carries JSON. The stream is borrowed.
    void setInfoStream(FILE* out) { m_out = out; }

    void display_progress(bool on) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool on, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

private:
    bool isTerminal() const;
    void blankLine();

    FILE* m_out;
    FILE* m_err;
};

#endif
