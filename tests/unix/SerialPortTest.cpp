// Opening a serial port: why an open is refused (missing, held by another opener, access
// denied), that the port is free again once its stream is gone, and that a wake ends a
// read's wait for input.
#include "Pty.h"
#include "unix_streamserial.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace {

const int kBaud115200 = 6;

// Opens path as a stream and destroys it again; the open's result.
aErr sOpenOnce(const std::string& path)
{
    aStreamRef s = nullptr;
    const aErr e = aStream_CreateSerial(path.c_str(), kBaud115200, false, 0, 0, &s);
    if (s) aStream_Destroy(&s);
    return e;
}

TEST(SerialPort, ASecondOpenerIsRefusedAsBusyUntilTheFirstLetsGo)
{
    testsupport::Pty pty(false);
    ASSERT_TRUE(pty.ok());
    const std::string path = pty.path();

    // Held by a stream of this library (this process or another: the lock is the port's).
    aStreamRef first = nullptr;
    ASSERT_EQ(aStream_CreateSerial(path.c_str(), kBaud115200, false, 0, 0, &first), aErrNone);
    aStreamRef second = reinterpret_cast<aStreamRef>(1);
    EXPECT_EQ(aStream_CreateSerial(path.c_str(), kBaud115200, false, 0, 0, &second), aErrBusy);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(aStream_CreateSerial_Packetized(path.c_str(), kBaud115200, false, 0, 0, &second),
              aErrBusy);
    ASSERT_EQ(aStream_Destroy(&first), aErrNone);
    EXPECT_EQ(sOpenOnce(path), aErrNone) << "the close released the port";

    // Held by another program that locks the port the same way (a terminal program does).
    const int other = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(sOpenOnce(path), aErrBusy);
    close(other);
    EXPECT_EQ(sOpenOnce(path), aErrNone);
}

TEST(SerialPort, AWakeEndsAReadsWaitForInputAtOnce)
{
    testsupport::Pty pty(true);
    ASSERT_TRUE(pty.ok());
    using Create = aErr (*)(const char*, int, bool, int, int, aStreamRef*);
    const struct {
        const char* name;
        Create create;
    } kinds[] = {{"plain", aStream_CreateSerial}, {"packetized", aStream_CreateSerial_Packetized}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        aStreamRef s = nullptr;
        ASSERT_EQ(kind.create(pty.path().c_str(), kBaud115200, false, 0, 0, &s), aErrNone);
        ASSERT_EQ(aStream_Wake(s), aErrNone);
        uint8_t b = 0;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
        EXPECT_LT(std::chrono::steady_clock::now() - t0,
                  std::chrono::milliseconds(aSTREAM_IDLE_WAIT_MS / 2));
        EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    }
}

TEST(SerialPort, AMissingPortIsNotFound)
{
    EXPECT_EQ(sOpenOnce("/dev/does-not-exist"), aErrNotFound);
    EXPECT_EQ(sOpenOnce("/dev/pts/999999"), aErrNotFound);
}

// The kernel's own check: an unprivileged user opening a port only its owner may use.
TEST(SerialPort, APortTheUserMayNotOpenIsAPermissionError)
{
    if (geteuid() != 0) GTEST_SKIP() << "changing to an unprivileged user needs root";
    testsupport::Pty pty(false);
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(chown(pty.path().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(pty.path().c_str(), 0600), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Each test runs in a process of its own with no other thread: the child may use the
        // library before it exits.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        aStreamRef s = nullptr;
        const aErr e = aStream_CreateSerial(pty.path().c_str(), kBaud115200, false, 0, 0, &s);
        _exit(int(e));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), int(aErrPermission));
}

} // namespace
