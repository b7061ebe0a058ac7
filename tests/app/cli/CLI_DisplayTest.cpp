#include "CLI_Display.h"
#include "EventReporter.h"

#include "MemoryFile.h"
#include "Pty.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

using testsupport::MemoryFile;

// The display's standard output on a pseudo-terminal (raw, so bytes arrive unchanged);
// its standard error on a memory stream.
class TerminalDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pty.ok());
        // The stream takes over the slave descriptor, so fclose in TearDown closes it.
        m_out = fdopen(m_pty.takeSlave(), "w");
        ASSERT_NE(m_out, nullptr);
        // Without buffering each write reaches the terminal at once, and screen can read it
        // without a flush.
        setvbuf(m_out, nullptr, _IONBF, 0);
        display.reset(new CLI_Display(m_out, m_err.stream()));
    }
    void TearDown() override
    {
        // The display holds m_out, so it goes before the stream is closed. m_out is null if SetUp
        // stopped early.
        display.reset();
        if (m_out) fclose(m_out);
    }
    // Everything written to the terminal so far.
    std::string screen()
    {
        std::string all;
        char buf[1024];
        struct pollfd p = {m_pty.master(), POLLIN, 0};
        // Stops once nothing has arrived for 50 ms. Reading removes the bytes, so the next call
        // returns only what was written after this one.
        while (poll(&p, 1, 50) > 0) {
            ssize_t n = read(m_pty.master(), buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }
    std::string errors() { return m_err.text(); }

    std::unique_ptr<CLI_Display> display;

private:
    testsupport::Pty m_pty{true};
    FILE* m_out = nullptr;
    MemoryFile m_err;
};

TEST_F(TerminalDisplay, ProgressBarAtHalfWithoutLabel)
{
    display->update_progress(0.5, nullptr);
    // The bar is 69 columns wide between the brackets: 34 filled, the arrow, and 34 blank.
    EXPECT_EQ(screen(), "\r[" + std::string(34, '=') + ">" + std::string(34, ' ') + "] ( 50% ) ");
}

TEST_F(TerminalDisplay, ProgressBarWithLabelAndAtCompletion)
{
    display->update_progress(0.0, "Loader"); // width 69 - 6 - 4 = 59
    EXPECT_EQ(screen(), "\r (Loader) [>" + std::string(58, ' ') + "] (  0% ) ");
    display->update_progress(1.0, nullptr); // field width -1: one space after ">"
    EXPECT_EQ(screen(), "\r[" + std::string(69, '=') + "> ] (100% ) ");
    display->display_progress(true);
    display->display_progress(false);
    // Both calls together leave one wipe: 88 spaces, enough to cover the longest line above (82
    // columns), with the cursor back at the start.
    EXPECT_EQ(screen(), "\r" + std::string(88, ' ') + "\r");
}

TEST_F(TerminalDisplay, SpinnerCyclesEightFramesAndBlanksWhenOff)
{
    // The frame counter is shared by the process: find where it stands first.
    display->update_spinner(true, nullptr);
    const std::string first = screen();
    const std::string frames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
    int at = -1;
    for (int i = 0; i < 8 && at < 0; ++i)
        if (first == "\r " + frames[i] + "      \r") at = i;
    ASSERT_GE(at, 0) << first;
    // A full cycle of two frame pairs is ambiguous (".." appears twice); checking the next
    // seven frames in sequence pins the order down.
    std::string expected;
    // The index wraps after the eighth frame: from position 3 the next seven are 4, 5, 6, 7, 0, 1
    // and 2.
    for (int i = 1; i <= 7; ++i)
        expected += "\r (Downloading) " + frames[(at + i) % 8] + "      \r";
    for (int i = 1; i <= 7; ++i) display->update_spinner(true, "Downloading");
    EXPECT_EQ(screen(), expected);
    display->update_spinner(false, "Downloading");
    EXPECT_EQ(screen(), "\r" + std::string(88, ' ') + "\r");
}

TEST_F(TerminalDisplay, MessagesGoByLevelAndMutingLeavesProgress)
{
    display->message(0, "info %d", 1);
    display->message(1, "error %s", "two");
    // Only level 1 goes to the error stream; an unknown level is printed like an info message.
    display->message(7, "other level");
    EXPECT_EQ(screen(), "info 1\nother level\n");
    EXPECT_EQ(errors(), "error two\n");
    display->mute_messages(true);
    display->message(0, "hidden");
    display->message(1, "hidden");
    display->update_progress(0.5, nullptr);
    // The output starts with the bar, so neither muted message came before it. Its full layout is
    // checked in the tests above.
    EXPECT_EQ(screen().substr(0, 2), "\r[");
    EXPECT_EQ(errors(), "error two\n");
}

TEST_F(TerminalDisplay, EventsDrawExactlyWhatTheDisplayCallsDraw)
{
    // The engine reports through events; the console must draw them byte for byte as the
    // display calls they stand for. (A spinner that turns is left out: its frame is shared
    // by the whole process and moves on with every call.)
    EventReporter events(*display, EventDevice{0x1234, {}});
    events.phaseStarted("firmware");
    events.progressStarted();
    events.progress(3, 12, 1, 2);
    events.progress(12, 12, 1, 2);
    events.message(kLevelInfo, "Transferred %d blocks", 2);
    events.message(kLevelError, "Firmware update failed [%d, %s]", 18, "x");
    events.progressEnded();
    events.activity(false, "Verifying Update");
    events.phaseEnded("firmware", aErrTimeout, "why");
    const std::string byEvents = screen();
    const std::string errorsByEvents = errors();

    display->display_progress(true);
    display->update_progress(0.25, nullptr);
    display->update_progress(1.0, nullptr);
    display->message(UpdaterDisplayInterface::LEVEL_INFO, "Transferred %d blocks", 2);
    display->message(UpdaterDisplayInterface::LEVEL_ERROR, "Firmware update failed [%d, %s]", 18,
                     "x");
    display->display_progress(false);
    display->update_spinner(false, "Verifying Update");
    EXPECT_EQ(byEvents, screen());
    EXPECT_EQ(errors(), errorsByEvents + errorsByEvents);
    EXPECT_EQ(errorsByEvents, "Firmware update failed [18, x]\n");
}

TEST(PipedDisplay, ProgressAndSpinnerWriteNothingWhenNotATerminal)
{
    MemoryFile out;
    {
        // The inner scope destroys the display before the stream's text is read.
        CLI_Display display(out.stream(), stderr);
        display.update_progress(0.5, "x");
        display.update_spinner(true, "x");
        display.update_spinner(false, "x");
        display.display_progress(false);
        display.message(0, "only this");
    }
    EXPECT_EQ(out.text(), "only this\n");
}

TEST(PipedDisplay, LongMessagesAreCutAt2047Characters)
{
    MemoryFile out;
    {
        CLI_Display display(out.stream(), stderr);
        display.message(0, "%s", std::string(5000, 'x').c_str());
    }
    EXPECT_EQ(out.text().size(), 2048u); // 2047 characters and the newline
}

} // namespace
