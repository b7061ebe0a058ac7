// A display that records every message with its level, for tests of the printers and flows.
#ifndef TESTS_APP_RECORDING_DISPLAY_H
#define TESTS_APP_RECORDING_DISPLAY_H

#include "UpdaterDisplayInterface.h"

#include <string>
#include <utility>
#include <vector>

// Progress calls are dropped and spinner calls only counted, so lines holds nothing but messages,
// info and error together in order of arrival.
class RecordingDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override { ++spinnerCalls; }
    // The text is copied into a string, so the caller may reuse its buffer afterwards; it must not
    // be null.
    void info_message(const char* text) override { lines.emplace_back(LEVEL_INFO, text); }
    void error_message(const char* text) override { lines.emplace_back(LEVEL_ERROR, text); }

    // Returns a copy without the levels; use lines where the level matters.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto& l : lines)
            out.push_back(l.second);
        return out;
    }

    std::vector<std::pair<int, std::string>> lines;
    int spinnerCalls = 0;
};

#endif
