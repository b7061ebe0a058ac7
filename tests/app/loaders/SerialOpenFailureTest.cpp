// The words for a serial port that could not be opened, from the codes the port layer gives.
#include "Pty.h"
#include "SerialOpenFailure.h"
#include "unix_streamserial.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace {

TEST(SerialOpenFailure, EachReasonHasItsSentence)
{
    const struct {
        aErr error;
        std::string text;
    } cases[] = {
        {aErrNotFound, "Serial port /dev/ttyUSB0 does not exist"},
        {aErrBusy, "Serial port /dev/ttyUSB0 is busy: another program has it open"},
        {aErrPermission, "Serial port /dev/ttyUSB0 cannot be opened: permission denied; the user "
                         "needs read and write access to it (on Debian: membership of the "
                         "dialout group)"},
        {aErrIO,
         std::string("Serial port /dev/ttyUSB0 cannot be opened: ") + aError_GetErrorText(aErrIO)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DescribeSerialOpenFailure("/dev/ttyUSB0", c.error), c.text) << c.error;
}

TEST(SerialOpenFailure, APortNameIsNeverReadAsAFormat)
{
    EXPECT_EQ(DescribeSerialOpenFailure("/dev/%s%n", aErrNotFound),
              "Serial port /dev/%s%n does not exist");
}

// The codes the port layer really gives for a missing port and a port another program holds.
TEST(SerialOpenFailure, DescribesWhatOpeningARealPortAnswers)
{
    aStreamRef s = nullptr;
    EXPECT_EQ(
        DescribeSerialOpenFailure("/dev/does-not-exist",
                                  aStream_CreateSerial("/dev/does-not-exist", 6, false, 0, 0, &s)),
        "Serial port /dev/does-not-exist does not exist");

    testsupport::Pty pty(false);
    ASSERT_TRUE(pty.ok());
    const int holder = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(DescribeSerialOpenFailure(
                  pty.path(), aStream_CreateSerial(pty.path().c_str(), 6, false, 0, 0, &s)),
              "Serial port " + pty.path() + " is busy: another program has it open");
    EXPECT_EQ(s, nullptr);
    close(holder);
}

} // namespace
