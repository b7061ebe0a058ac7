/*
 * Writes messages, progress bars and spinners to a pair of C streams. Messages go out
 * unconditionally, while the drawing methods first ask isTerminal. A drawing starts with a
 * carriage return and ends without a newline, so each overwrites the one before until blankLine
 * clears the row.
 */
#include "CLI_Display.h"

#include <cstring>
#include <unistd.h>

namespace {
const char* const kBarRun = "=====================================================================";
const int kBarWidth = 69;
const int kBlankWidth = 88;
const char* const kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
// Shared by every spinner of the process and never reset.
unsigned char g_spinnerFrame = 0;
} // namespace

CLI_Display::CLI_Display() : m_out(stdout), m_err(stderr)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

CLI_Display::CLI_Display(FILE* out, FILE* err) : m_out(out), m_err(err) {}

bool CLI_Display::isTerminal() const
{
    return isatty(fileno(m_out)) == 1;
}

void CLI_Display::blankLine()
{
    std::fprintf(m_out, "\r%*s\r", kBlankWidth, " ");
}

void CLI_Display::display_progress(bool on)
{
    // Switching on draws nothing; the bar appears with the first update_progress.
    if (!isTerminal() || on) return;
    blankLine();
}

void CLI_Display::update_progress(double fraction, const char* label)
{
    if (!isTerminal()) return;
    int width = kBarWidth;
    // The label and its brackets and spaces come out of the bar: "Load" leaves 69 - 8 = 61
    // columns.
    if (label) width -= static_cast<int>(std::strlen(label)) + 4;
    if (width < 1) width = 1; // labels longer than 65 characters still draw a minimal bar
    const int percent = static_cast<int>(fraction * 100.0);
    int filled = static_cast<int>(width * fraction);
    // A negative precision would count as absent and print the whole run.
    if (filled < 0) filled = 0;
    if (filled > width) filled = width;
    if (label)
        std::fprintf(m_out, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBarRun,
                     width - filled - 1, "", percent);
    else
        std::fprintf(m_out, "\r[%.*s>%*s] (%3d%% ) ", filled, kBarRun, width - filled - 1, "",
                     percent);
}

void CLI_Display::update_spinner(bool on, const char* label)
{
    if (!isTerminal()) return;
    if (!on) {
        blankLine();
        return;
    }
    // Dots grow to five and shrink again; the blanks printed after them wipe what a longer frame
    // left.
    const char* frame = kSpinnerFrames[g_spinnerFrame % 8];
    if (label)
        std::fprintf(m_out, "\r (%s) %s      \r", label, frame);
    else
        std::fprintf(m_out, "\r %s      \r", frame);
    g_spinnerFrame = static_cast<unsigned char>((g_spinnerFrame + 1) % 8);
}

void CLI_Display::info_message(const char* text)
{
    std::fprintf(m_out, "%s\n", text);
}

void CLI_Display::error_message(const char* text)
{
    std::fprintf(m_err, "%s\n", text);
}
