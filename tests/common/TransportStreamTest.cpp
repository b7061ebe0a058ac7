// The socket and serial stream kinds against plain loopback sockets and pseudo-terminals.
#include "LinkTestSupport.h"

#include "aStreamsocket.h"
#include "unix_streamserial.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

using namespace linktest;

namespace {

// A loopback listener on a free port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    int accept() { return ::accept(fd, nullptr, nullptr); }
    ~Listener() { close(fd); }
};

// Reads one byte through the stream, waiting up to 3 s for it.
aErr readByte(aStreamRef s, uint8_t* b)
{
    aErr e = aErrNotReady;
    awaitTrue([&] { return (e = aStream_Read(s, b, 1)) != aErrNotReady; }, 3000);
    return e;
}

TEST(SocketStream, ExchangesBytesAndReconnectsAfterThePeerCloses)
{
    Listener l;
    ASSERT_NE(l.port, 0);
    aStreamRef s = nullptr;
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
    fcntl(l.fd, F_SETFL, O_NONBLOCK);
    peer = -1;
    ASSERT_TRUE(awaitTrue([&] {
        uint8_t none = 0;
        EXPECT_EQ(aStream_Read(s, &none, 1), aErrNotReady);
        peer = l.accept();
        return peer >= 0;
    }, 3000)) << "the stream reconnected";
    ASSERT_EQ(write(peer, "\x0A", 1), 1);
    ASSERT_EQ(readByte(s, &b), aErrNone);
    EXPECT_EQ(b, 10);
    close(peer);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST(SocketStream, AFailedReconnectIsReportedAndSticks)
{
    auto l = std::make_unique<Listener>();
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(loopback(), l->port, &s), aErrNone);
    const int peer = l->accept();
    l.reset(); // nothing listens any more
    close(peer);
    uint8_t b = 0;
    EXPECT_EQ(readByte(s, &b), aErrConnection);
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
    EXPECT_EQ(aStream_Write(s, block.data(), block.size()), aErrTimeout);
    close(peer);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST(SocketStream, RefusedConnectionMakesNoStream)
{
    uint16_t port;
    {
        Listener l;
        port = l.port;
    }
    aStreamRef s = reinterpret_cast<aStreamRef>(1);
    EXPECT_EQ(aStream_CreateSocket(loopback(), port, &s), aErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateSocket(loopback(), port, nullptr), aErrResource);
}

TEST(SerialStream, BaudTable)
{
    const uint32_t rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(aStream_SerialBaudForIndex(i), rates[i]);
        EXPECT_EQ(aStream_SerialIndexForBaud(rates[i]), i);
    }
    EXPECT_EQ(aStream_SerialBaudForIndex(8), 0u) << "hang up";
    EXPECT_EQ(aStream_SerialBaudForIndex(-1), 0u);
    EXPECT_EQ(aStream_SerialIndexForBaud(14400), -1);
}

TEST(SerialStream, OpenErrors)
{
    aStreamRef s = reinterpret_cast<aStreamRef>(1);
    EXPECT_EQ(aStream_CreateSerial("/dev/does-not-exist", 6, false, 0, 0, &s), aErrNotFound);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateSerial(nullptr, 6, false, 0, 0, &s), aErrResource);
    EXPECT_EQ(aStream_CreateSerial("/dev/null", 6, false, 2, 0, &s), aErrResource);
    EXPECT_EQ(aStream_CreateSerial("/dev/null", 6, false, 0, 0, &s), aErrIO) << "not a terminal";
    EXPECT_EQ(aStream_CreateSerial_Packetized("/dev/does-not-exist", 6, false, 0, 0, &s), aErrNotFound);
}

struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty()
    {
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
    }
    ~Pty()
    {
        close(master);
        close(slave);
    }
};

TEST(SerialStream, ConfiguresRawModeAndExchangesBytes)
{
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    aStreamRef s = nullptr;
    // A pseudo-terminal keeps the speed and the raw flags (it forces 8 bits, no parity).
    ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 5, false, 0, 0, &s), aErrNone);
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B57600));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

    const uint8_t out[] = {0x00, 0x0A, 0xFF};
    ASSERT_EQ(aStream_Write(s, out, sizeof out), aErrNone);
    uint8_t got[3] = {};
    ASSERT_EQ(read(pty.master, got, 3), 3);
    EXPECT_EQ(memcmp(got, out, 3), 0) << "no output processing";
    ASSERT_EQ(write(pty.master, "\r\x00", 2), 2);
    uint8_t two[2] = {};
    ASSERT_TRUE(awaitTrue([&] { return aStream_Read(s, two, 2) == aErrNone; }, 3000));
    EXPECT_EQ(two[0], '\r');
    EXPECT_EQ(two[1], 0);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

} // namespace
