// The console of a run over several modules. Every message names its module
// ("40F5849A: text"); information goes to `out`, errors to `err`. On a terminal the modules'
// lines stand below the messages and are redrawn in place, one per module: serial number,
// phase, a bar, percent and transfer rate; off a terminal nothing is redrawn (the plain
// progress lines, written by PlainProgressSink, tell where each module stands).
// Safe to call from several threads at once.
#ifndef UPDATER_RACK_DISPLAY_H
#define UPDATER_RACK_DISPLAY_H

#include "UpdaterEvents.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class RackDisplay : public UpdaterEventSink {
public:
    // The streams are borrowed. terminal: draw the modules' lines on `out`.
    RackDisplay(FILE* out, FILE* err, bool terminal);

    // The modules whose lines are drawn, in order (each "waiting" until its work begins).
    void setModules(const std::vector<uint32_t>& serialNumbers);
    // A module's work ended: its line says so from now on.
    void moduleEnded(uint32_t serialNumber, const std::string& text);
    // Writes text (which may hold several lines) above the modules' lines, on `out` or,
    // for an error, on `err`.
    void write(int level, const std::string& text);
    // Draws the lines once more and leaves them standing; later output goes below them.
    void finish();

    void onEvent(const UpdaterEvent& event) override;

    // One module's line as drawn (for tests).
    struct ModuleLine {
        uint32_t serialNumber = 0;
        std::string state = "waiting"; // the phase, or the end ("updated", "failed", ...)
        bool transferring = false;
        uint64_t bytesDone = 0;  // within the current block
        uint64_t bytesTotal = 0; // of the current block
        uint32_t block = 0;
        uint64_t earlierBlocks = 0; // bytes of the transfer's finished blocks
        std::chrono::steady_clock::time_point phaseStarted;
    };
    static std::string formatLine(const ModuleLine& line,
                                  std::chrono::steady_clock::time_point now);

private:
    ModuleLine* find(uint32_t serialNumber);
    void eraseLines();
    void drawLines();

    FILE* m_out;
    FILE* m_err;
    bool m_terminal;
    std::mutex m_lock;
    std::vector<ModuleLine> m_lines;
    size_t m_drawn = 0; // lines on the screen below the messages
    bool m_finished = false;
    std::chrono::steady_clock::time_point m_lastDraw;
};

#endif
