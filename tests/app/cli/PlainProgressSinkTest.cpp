// The plain progress lines written off a terminal.
#include "PlainProgressSink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

// Runs feed on a sink writing to memory and returns the text. The sink lives in an inner block so
// that it is destroyed while its stream is still open.
std::string sWritten(const std::function<void(PlainProgressSink&)>& feed)
{
    char* data = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&data, &size);
    {
        PlainProgressSink sink(out);
        feed(sink);
    }
    // Closing settles data and size, so the text is copied only after this and the buffer freed
    // last.
    std::fclose(out);
    std::string text(data, size);
    std::free(data);
    return text;
}

UpdaterEvent sEvent(UpdaterEvent::Kind kind, const char* phase = "")
{
    UpdaterEvent e;
    e.kind = kind;
    e.device.serialNumber = 0x40F5849A;
    e.phase = phase;
    return e;
}

void sProgress(PlainProgressSink& sink, uint64_t done, uint64_t total, uint32_t block,
               uint32_t blocks)
{
    UpdaterEvent p = sEvent(UpdaterEvent::Kind::Progress);
    p.bytesDone = done;
    p.bytesTotal = total;
    p.block = block;
    p.blocks = blocks;
    sink.onEvent(p);
}

// Of 400 bytes, 5 and 26 are below a tenth, 52 is 13 % and prints 10, 98 is 24.5 % and prints 20,
// 130 is 32.5 % and prints 30, 350 is 87.5 % and prints 80. 104 and 156 reach no new tenth.
TEST(PlainProgressSink, APhaseThatTransfersIsNamedOnceAndEachTenPercentGetsALine)
{
    const std::string text = sWritten([](PlainProgressSink& sink) {
        sink.onEvent(sEvent(UpdaterEvent::Kind::PhaseStarted, "connect"));
        sink.onEvent(sEvent(UpdaterEvent::Kind::PhaseStarted, "firmware"));
        for (uint32_t block = 1; block <= 2; ++block) {
            // Block 2 starts counting tenths afresh, but the phase name is not repeated.
            sink.onEvent(sEvent(UpdaterEvent::Kind::ProgressStarted));
            // Steps of several to a tenth, and one jump over four tenths: one line.
            for (uint64_t done : {5u, 26u, 52u, 98u, 104u, 130u, 156u, 350u, 400u})
                sProgress(sink, done, 400, block, 2);
            sink.onEvent(sEvent(UpdaterEvent::Kind::ProgressEnded));
        }
        sink.onEvent(sEvent(UpdaterEvent::Kind::Message));
    });
    std::string expected = "40F5849A: firmware\n";
    for (const char* block : {"1", "2"})
        for (const char* percent : {"10", "20", "30", "80", "100"})
            expected +=
                std::string("40F5849A: firmware ") + percent + " % (block " + block + " of 2)\n";
    EXPECT_EQ(text, expected) << "a phase without a transfer writes nothing";
}

TEST(PlainProgressSink, WithoutBlocksOrTotalsTheLineIsShorterOrAbsent)
{
    const std::string text = sWritten([](PlainProgressSink& sink) {
        sink.onEvent(sEvent(UpdaterEvent::Kind::PhaseStarted, "loader"));
        sink.onEvent(sEvent(UpdaterEvent::Kind::ProgressStarted));
        // A total of 0 allows no percentage, so this event writes nothing.
        sProgress(sink, 10, 0, 0, 0);
        // With blocks at 0 the part in parentheses is left out.
        sProgress(sink, 50, 100, 0, 0);
    });
    EXPECT_EQ(text, "40F5849A: loader\n40F5849A: loader 50 %\n");
}

} // namespace
