// A display that records what the engine or front end says, for tests.
#ifndef TESTS_CAPTURE_DISPLAY_H
#define TESTS_CAPTURE_DISPLAY_H

#include "UpdaterDisplayInterface.h"

#include <string>
#include <vector>

namespace testsupport {

class CaptureDisplay : public UpdaterDisplayInterface {
public:
    struct Line {
        int level;
        std::string text;
    };

    void display_progress(bool on) override { progress.push_back(on ? "on" : "off"); }
    void update_progress(double fraction, const char*) override
    {
        progress.push_back(std::to_string(fraction));
    }
    void update_spinner(bool on, const char*) override { spins += on ? 1 : 0; }
    void info_message(const char* text) override { lines.push_back({0, text}); }
    void error_message(const char* text) override { lines.push_back({1, text}); }

    // All messages of one level joined with newlines (each line ends with "\n").
    std::string text(int level) const
    {
        std::string all;
        for (const Line& l : lines)
            if (l.level == level) all += l.text + "\n";
        return all;
    }

    std::vector<Line> lines;
    std::vector<std::string> progress;
    int spins = 0;
};

} // namespace testsupport

#endif
