// The socket and serial stream kinds against plain loopback sockets and pseudo-terminals.
#include "LinkTestSupport.h"
#include "LoopbackPort.h"
#include "Pty.h"

#include "aStreamsocket.h"
#include "unix_streamserial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

using namespace linktest;

namespace {

// A loopback listener on a free port.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() { fd = testsupport::listenLoopback(4, &port); }
    // Blocks until a connection is pending, unless a test has made fd non-blocking; then it
    // returns -1 at once when there is none.
    int accept() { return ::accept(fd, nullptr, nullptr); }
    ~Listener() { close(fd); }
};

// Reads one byte through the stream, waiting (bounded) for it.
aErr readByte(aStreamRef s, uint8_t* b)
{
    aErr e = aErrNotReady;
    // Stops on any status but aErrNotReady, so an error is returned at once. If the wait runs out,
    // the caller gets aErrNotReady.
    awaitTrue([&] { return (e = aStream_Read(s, b, 1)) != aErrNotReady; });
    return e;
}

TEST(SocketStream, ExchangesBytesAndReconnectsAfterThePeerCloses)
{
    Listener l;
    ASSERT_NE(l.port, 0);
    aStreamRef s = nullptr;
    // The kernel completes the connection on the listening socket before accept is called, so one
    // thread can play both sides.
    ASSERT_EQ(aStream_CreateSocket(loopback(), l.port, &s), aErrNone);
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    const uint8_t hello[] = {1, 2, 3};
    ASSERT_EQ(aStream_Write(s, hello, sizeof hello), aErrNone);
    uint8_t got[3] = {};
    ASSERT_EQ(read(peer, got, 3), 3);
    EXPECT_EQ(memcmp(got, hello, 3), 0);
    ASSERT_EQ(write(peer, "\x09", 1), 1);
    uint8_t b = 0;
    ASSERT_EQ(readByte(s, &b), aErrNone);
    EXPECT_EQ(b, 9);

    close(peer); // an orderly close: the stream connects again
    // Without this, accept inside the polling loop would block and the stream would not be read
    // again.
    fcntl(l.fd, F_SETFL, O_NONBLOCK);
    peer = -1;
    ASSERT_TRUE(awaitTrue([&] {
        uint8_t none = 0;
        // Reads are the only calls made on the stream while it reconnects, so each round reads
        // before it looks for a new connection. The closed peer must show up as aErrNotReady, not
        // as an end of file.
        EXPECT_EQ(aStream_Read(s, &none, 1), aErrNotReady);
        peer = l.accept();
        return peer >= 0;
    })) << "the stream reconnected";
    ASSERT_EQ(write(peer, "\x0A", 1), 1);
    ASSERT_EQ(readByte(s, &b), aErrNone);
    EXPECT_EQ(b, 10);
    close(peer);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST(SocketStream, AWakeEndsTheIdleWaitOfAGetAndIsUsedUpByIt)
{
    Listener l;
    ASSERT_NE(l.port, 0);
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(loopback(), l.port, &s), aErrNone);
    const int peer = l.accept();
    ASSERT_GE(peer, 0);

    // Woken before it waits, a get answers "not ready" and takes the wake with it: the
    // byte that comes next is read as usual.
    uint8_t b = 0;
    ASSERT_EQ(aStream_Wake(s), aErrNone);
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
    ASSERT_EQ(write(peer, "\x07", 1), 1);
    ASSERT_EQ(readByte(s, &b), aErrNone);
    EXPECT_EQ(b, 7);

    // A get already waiting on the idle socket in another thread returns on the wake.
    // Waiting out the idle bound every time would take kRounds x aSTREAM_IDLE_WAIT_MS;
    // woken, the rounds take a small part of that, so half of it is a generous bound.
    constexpr int kRounds = 40;
    std::atomic<int> started{0}, finished{0};
    const auto begin = std::chrono::steady_clock::now();
    std::thread reader([&] {
        for (int i = 0; i < kRounds; ++i) {
            ++started;
            uint8_t none = 0;
            EXPECT_EQ(aStream_Read(s, &none, 1), aErrNotReady);
            ++finished;
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(awaitTrue([&] { return started.load() > i; }));
        ASSERT_EQ(aStream_Wake(s), aErrNone);
        ASSERT_TRUE(awaitTrue([&] { return finished.load() > i; }));
    }
    reader.join();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, std::chrono::milliseconds(kRounds * aSTREAM_IDLE_WAIT_MS / 2));
    close(peer);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST(SocketStream, AFailedReconnectIsReportedAndSticks)
{
    // Held by pointer so that the listener can be closed in the middle of the test.
    auto l = std::make_unique<Listener>();
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(loopback(), l->port, &s), aErrNone);
    const int peer = l->accept();
    // The listener must go before the peer is closed; otherwise the stream could reconnect to the
    // port while it is still open.
    l.reset(); // nothing listens any more
    close(peer);
    uint8_t b = 0;
    EXPECT_EQ(readByte(s, &b), aErrConnection);
    // Once the reconnect has failed, later reads and writes must keep returning the same error.
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrConnection);
    EXPECT_EQ(aStream_Write(s, &b, 2), aErrConnection);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST(SocketStream, WriteToAPeerThatNeverReadsGivesUp)
{
    Listener l;
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(loopback(), l.port, &s), aErrNone);
    const int peer = l.accept();
    ASSERT_GE(peer, 0);
    std::vector<uint8_t> block(64 << 20, 0x5A); // far more than the socket buffers hold
    // The peer stays open but unread, so the socket buffers fill up and the write has to end with
    // a timeout instead of blocking for ever.
    EXPECT_EQ(aStream_Write(s, block.data(), block.size()), aErrTimeout);
    close(peer);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST(SocketStream, RefusedConnectionMakesNoStream)
{
    uint16_t port;
    {
        // The inner scope closes the listener, leaving a port number that was valid a moment ago
        // but now refuses connections.
        Listener l;
        port = l.port;
    }
    aStreamRef s = reinterpret_cast<aStreamRef>(1);
    EXPECT_EQ(aStream_CreateSocket(loopback(), port, &s), aErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateSocket(loopback(), port, nullptr), aErrResource);
}

TEST(SerialStream, BaudIndexAndRateTranslateBothWays)
{
    // Starting at 0 makes the first comparison also prove that index 0 does not give 0, the result
    // for an index out of range.
    uint32_t previous = 0;
    for (int i = 0; i < aSERIAL_BAUD_INDEX_COUNT; ++i) {
        const uint32_t rate = aStream_SerialBaudForIndex(i);
        EXPECT_GT(rate, previous) << "indexes name ever faster speeds, none of them hang-up";
        EXPECT_EQ(aStream_SerialIndexForBaud(rate), i);
        previous = rate;
    }
    EXPECT_GE(aStream_SerialIndexForBaud(115200), 0) << "the links' usual speed has an index";
    // The nearest values on either side of the valid range 0 to aSERIAL_BAUD_INDEX_COUNT - 1.
    for (int outside : {-1, aSERIAL_BAUD_INDEX_COUNT})
        EXPECT_EQ(aStream_SerialBaudForIndex(outside), 0u) << "hang up";
    // The lookup is exact and does not round: 115201 has no index although 115200 has one.
    for (uint32_t rate : {0u, 14400u, 115201u})
        EXPECT_EQ(aStream_SerialIndexForBaud(rate), -1) << rate;
}

TEST(SerialStream, OpenErrors)
{
    aStreamRef s = reinterpret_cast<aStreamRef>(1);
    EXPECT_EQ(aStream_CreateSerial("/dev/does-not-exist", 6, false, 0, 0, &s), aErrNotFound);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateSerial(nullptr, 6, false, 0, 0, &s), aErrResource);
    // Differs from the next call only in the fourth argument: 2 is refused with aErrResource,
    // while 0 gets as far as finding that the device is no terminal.
    EXPECT_EQ(aStream_CreateSerial("/dev/null", 6, false, 2, 0, &s), aErrResource);
    EXPECT_EQ(aStream_CreateSerial("/dev/null", 6, false, 0, 0, &s), aErrIO) << "not a terminal";
    EXPECT_EQ(aStream_CreateSerial_Packetized("/dev/does-not-exist", 6, false, 0, 0, &s),
              aErrNotFound);
}

TEST(SerialStream, ConfiguresRawModeAndExchangesBytes)
{
    testsupport::Pty pty(false); // the stream is to make it raw
    ASSERT_TRUE(pty.ok());
    aStreamRef s = nullptr;
    // A pseudo-terminal keeps the speed and the raw flags (it forces 8 bits, no parity).
    ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), 5, false, 0, 0, &s), aErrNone);
    termios t{};
    // The settings belong to the terminal, not to a descriptor, so the slave side shows what the
    // stream has set.
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    // Index 5, passed at creation, stands for 57600 baud.
    EXPECT_EQ(cfgetospeed(&t), speed_t(B57600));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    // Canonical mode would hold input back until a line ends, and echo would send received bytes
    // back to the master.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

    // 0x0A is the telling byte: if newlines were expanded, the master would read 0x00, 0x0D, 0x0A
    // instead of these three.
    const uint8_t out[] = {0x00, 0x0A, 0xFF};
    ASSERT_EQ(aStream_Write(s, out, sizeof out), aErrNone);
    uint8_t got[3] = {};
    ASSERT_EQ(read(pty.master(), got, 3), 3);
    EXPECT_EQ(memcmp(got, out, 3), 0) << "no output processing";
    // '\r' would arrive as '\n' if input translation were still on. The count is explicit because
    // the data includes a NUL.
    ASSERT_EQ(write(pty.master(), "\r\x00", 2), 2);
    uint8_t two[2] = {};
    // Polling with a 2-byte read is fine: if only one byte has arrived, the stream keeps it for
    // the next try.
    ASSERT_TRUE(awaitTrue([&] { return aStream_Read(s, two, 2) == aErrNone; }));
    EXPECT_EQ(two[0], '\r');
    EXPECT_EQ(two[1], 0);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

} // namespace
