/*
 * Carries packets over a raw serial port opened non-blocking, so that waiting is done here, with
 * limits, and not inside the system calls. Opening configures the line and discards old bytes.
 * Each write then moves forward an estimate of when the line falls idle, and the next read starts
 * its time-out from that estimate. A descriptor of -1 means closed, and both transfer directions
 * check it first.
 */
#include "Serial_SDPLoader_unix.h"

#include "SDPLoader_wire.h"
#include "aTime.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;
} // namespace

// The open port and its line: the descriptor, the device path, the settings applied, and when
// the line will have carried the last byte written.
class PrivateSerial_SDPLoader {
public:
    explicit PrivateSerial_SDPLoader(const std::string& path) : path(path) {}
    ~PrivateSerial_SDPLoader() { close(); }

    bool open();
    void close();
    // Accounts count bytes handed to the port now.
    void carry(size_t count);

    std::string path;
    int fd = -1;
    termios settings{};
    Clock::time_point lineFreeAt{};
};

bool PrivateSerial_SDPLoader::open()
{
    // Lets init() be called again without leaking the earlier descriptor.
    close();
    // O_NONBLOCK is what makes write() return at once when the port is full, which the stall limit
    // in writeData depends on.
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    if (!::isatty(fd) || ::tcgetattr(fd, &settings) != 0) {
        close();
        return false;
    }
    ::cfmakeraw(&settings);
    ::cfsetispeed(&settings, B115200);
    ::cfsetospeed(&settings, B115200);
    settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    // CLOCAL ignores the modem control lines, so a cable without carrier detect still works.
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    if (::tcsetattr(fd, TCSADRAIN, &settings) != 0) {
        close();
        return false;
    }
    aTime_MSSleep(Serial_SDPLoader::SETTLE_MS);
    ::tcflush(fd, TCIOFLUSH);
    // The flush has emptied the queues, so the first read has no earlier output to wait for.
    lineFreeAt = Clock::now();
    return true;
}

void PrivateSerial_SDPLoader::close()
{
    // Makes closing repeatable, as the destructor also runs after a failed open().
    if (fd < 0) return;
    ::tcflush(fd, TCIOFLUSH);
    ::close(fd);
    fd = -1;
}

// One byte takes 10 / 115200 s, here 86805 ns, so 1024 bytes occupy the line for about 89 ms.
// Counting starts at the later of now and the previous estimate, so writes queued back to back add
// up while idle time is not credited.
void PrivateSerial_SDPLoader::carry(size_t count)
{
    const auto perByte = std::chrono::nanoseconds(1000000000ull * Serial_SDPLoader::BITS_PER_BYTE /
                                                  Serial_SDPLoader::LINE_RATE);
    const auto now = Clock::now();
    lineFreeAt = (lineFreeAt > now ? lineFreeAt : now) + perByte * count;
}

Serial_SDPLoader::Serial_SDPLoader(const std::string& path)
    : port(std::make_unique<PrivateSerial_SDPLoader>(path))
{
}

// Defined here because unique_ptr needs the complete PrivateSerial_SDPLoader to delete it.
Serial_SDPLoader::~Serial_SDPLoader() = default;

bool Serial_SDPLoader::init()
{
    return port->open();
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& bytes)
{
    // An empty packet has no report id to skip, and its size minus 1 would wrap around.
    if (port->fd < 0 || bytes.empty()) return -1;
    const uint8_t* out = bytes.data() + 1;
    const size_t length = bytes.size() - 1;
    size_t done = 0;
    auto progress = Clock::now();
    while (done < length) {
        const ssize_t n = ::write(port->fd, out + done, length - done);
        if (n > 0) {
            done += size_t(n);
            progress = Clock::now();
            continue;
        }
        // A hard error ends the loop but not with -1: the caller gets the bytes written so far and
        // must compare the count.
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        // Measured from the last accepted byte, so a slow port that keeps moving may take longer
        // in total.
        if (Clock::now() - progress >= std::chrono::milliseconds(WRITE_STALL_MS)) break;
        aTime_MSSleep(1);
    }
    // Partial writes count too, since those bytes still occupy the line.
    port->carry(done);
    return ssize_t(done);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeoutMs)
{
    if (port->fd < 0) return -1;
    const auto now = Clock::now();
    // After a 16-byte command the line is busy for about 1.4 ms, so a time-out of 100 ends roughly
    // 101.4 ms after the write.
    const auto deadline = timeoutMs > 0 ? (port->lineFreeAt > now ? port->lineFreeAt : now) +
                                              std::chrono::milliseconds(timeoutMs)
                                        : now;
    uint8_t answer[SDP_SERIAL_ANSWER_BYTES];
    size_t got = 0;
    // The remaining time is computed anew on each pass, so neither a signal nor an answer arriving
    // in pieces extends the deadline.
    while (got < sizeof answer) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{port->fd, POLLIN, 0};
        // Rounded up, so that the last partial millisecond is waited too.
        const int polled = ::poll(&ready, 1, left > 0 ? int(left) + 1 : 0);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        const ssize_t n = ::read(port->fd, answer + got, sizeof answer - got);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        break; // hung up or failed
    }
    // A partial answer is handed over as well; getDataFromBuffer later refuses it for its length.
    bytes.insert(bytes.end(), answer, answer + got);
    return ssize_t(got);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, unsigned offset,
                                         uint32_t& value)
{
    return SDP_SerialAnswerValue(bytes.data(), bytes.size(), offset, value);
}
