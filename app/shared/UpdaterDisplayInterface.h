// The sink for user-facing messages, progress bars and spinners that the update engine is
// given. The engine never prints directly.
#ifndef UPDATER_DISPLAY_INTERFACE_H
#define UPDATER_DISPLAY_INTERFACE_H

class UpdaterDisplayInterface {
public:
    // 0 is information (standard output), 1 is error (standard error); any other value
    // counts as information.
    typedef int Level;
    enum { LEVEL_INFO = 0, LEVEL_ERROR = 1 };

    virtual ~UpdaterDisplayInterface() = default;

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

protected:
    bool muted = false;
};

#endif
