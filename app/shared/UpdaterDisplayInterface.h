// The drawing of user-facing messages, progress bars and spinners. A display is also an
// event sink: the engine reports through events, which onEvent draws. The engine never
// prints directly.
#ifndef UPDATER_DISPLAY_INTERFACE_H
#define UPDATER_DISPLAY_INTERFACE_H

#include "UpdaterEvents.h"

#include <mutex>

class UpdaterDisplayInterface : public UpdaterEventSink {
public:
    // 0 is information (standard output), 1 is error (standard error); any other value
    // counts as information.
    typedef int Level;
    enum { LEVEL_INFO = kLevelInfo, LEVEL_ERROR = kLevelError };

    ~UpdaterDisplayInterface() override = default;

    virtual void display_progress(bool on) = 0;
    virtual void update_progress(double fraction, const char* label) = 0;
    virtual void update_spinner(bool on, const char* label) = 0;
    virtual void info_message(const char* text) = 0;
    virtual void error_message(const char* text) = 0;

    // Formats into a 2048-byte buffer (cut at 2047 characters) and hands the text, without
    // a newline, to error_message for level 1 and info_message otherwise. Does nothing
    // while muted.
    void message(Level level, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;

    // Silences message() only; progress and spinner output is not affected.
    void mute_messages(bool mute)
    {
        muted = mute;
    }

    // Draws one event whole, under the display's lock (events may come from several
    // threads): a message as message() would, progress started/updated/ended as
    // display_progress(true), update_progress(done / total) and display_progress(false),
    // activity as the spinner. Phase events draw nothing.
    void onEvent(const UpdaterEvent& event) override;

protected:
    bool muted = false;

private:
    std::mutex m_drawing;
};

#endif
