// Serial port streams over termios.
#include "unix_streamserial.h"

#include "aStream_CobsEncoding.h"
#include "aTime.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr size_t kRxBufferSize = 64; // bytes taken from the port per read call

// The two tables run in parallel: entry i here is the termios constant for the rate in kRates[i].
// A new speed must go into both at the same place.
const speed_t kSpeeds[aSERIAL_BAUD_INDEX_COUNT] = {B2400,  B4800,  B9600,   B19200,
                                                   B38400, B57600, B115200, B230400};
const uint32_t kRates[aSERIAL_BAUD_INDEX_COUNT] = {2400,  4800,  9600,   19200,
                                                   38400, 57600, 115200, 230400};

struct SerialStream {
    uint32_t check;
    int baudIndex;
    char path[aSERIAL_PATH_MAX + 1];
    int fd;
    int wakeFd;       // eventfd: a wake ends a get's wait for input at once
    termios original; // restored on delete
    termios applied;
    uint8_t rx[kRxBufferSize];
    size_t rxCount;
    size_t rxIndex;
};

SerialStream* sRecord(void* ref)
{
    SerialStream* s = static_cast<SerialStream*>(ref);
    return (s && s->check == aSTREAM_SERIAL_CHECK) ? s : nullptr;
}

aErr sSerialGet(uint8_t* byte, void* ref)
{
    SerialStream* s = sRecord(ref);
    if (!s || !byte) return aErrParam;
    if (s->rxIndex >= s->rxCount) {
        // Wait a bound for input so that an idle link does not spin (the reader's own when a
        // wake can end the wait); a wake ends it.
        pollfd pfd[2] = {{s->fd, POLLIN, 0}, {s->wakeFd, POLLIN, 0}};
        const int wait = int(s->wakeFd >= 0 ? aStream_IdleWaitMs() : aSTREAM_IDLE_WAIT_MS);
        const int ready = poll(pfd, 2, wait);
        if (ready == 0 || (ready < 0 && errno == EINTR)) return aErrNotReady;
        if (ready < 0) return aErrIO;
        if (pfd[1].revents & POLLIN) {
            uint64_t count = 0;
            (void)!read(s->wakeFd, &count, sizeof count);
            if (!(pfd[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) return aErrNotReady;
        }
        const ssize_t n = read(s->fd, s->rx, sizeof s->rx);
        // A hung-up port polls ready and reads nothing: report it rather than spin on it.
        if (n == 0 && (pfd[0].revents & (POLLHUP | POLLERR | POLLNVAL))) return aErrIO;
        if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return aErrNotReady;
        if (n < 0) return aErrIO;
        s->rxCount = size_t(n);
        s->rxIndex = 0;
    }
    *byte = s->rx[s->rxIndex++];
    return aErrNone;
}

void sSerialWake(void* ref)
{
    SerialStream* s = sRecord(ref);
    if (!s) return;
    const uint64_t one = 1;
    (void)!write(s->wakeFd, &one, sizeof one);
}

// Waits, up to the write's deadline, until the port has sent what it holds. The kernel's
// own drain has no bound (a port held by flow control never drains), so the queue is
// watched instead, paced by the time the bytes left take at the port's rate.
aErr sDrain(SerialStream* s, uint64_t start)
{
    const uint32_t rate = aStream_SerialBaudForIndex(s->baudIndex);
    for (;;) {
        int queued = 0;
        if (ioctl(s->fd, TIOCOUTQ, &queued) != 0) return aErrIO;
        if (queued <= 0) return aErrNone;
        const uint64_t spent = aTime_GetMSTicks() - start;
        if (spent >= aSERIAL_WRITE_TIMEOUT_MS) return aErrIO;
        // Ten bit times per byte; at least 1 ms, never past the deadline.
        uint64_t pause = rate ? uint64_t(queued) * 10000u / rate : 1;
        if (pause < 1) pause = 1;
        if (pause > aSERIAL_WRITE_TIMEOUT_MS - spent) pause = aSERIAL_WRITE_TIMEOUT_MS - spent;
        aTime_MSSleep(pause);
    }
}

aErr sSerialWrite(const uint8_t* data, size_t length, void* ref)
{
    SerialStream* s = sRecord(ref);
    if (!s || !data) return aErrParam;
    // One deadline for the whole write, the drain included.
    const uint64_t start = aTime_GetMSTicks();
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(s->fd, data + done, length - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return aErrIO;
        const uint64_t spent = aTime_GetMSTicks() - start;
        if (spent >= aSERIAL_WRITE_TIMEOUT_MS) return aErrIO;
        pollfd pfd{s->fd, POLLOUT, 0};
        poll(&pfd, 1, int(aSERIAL_WRITE_TIMEOUT_MS - spent));
    }
    return sDrain(s, start);
}

// Each single byte takes the full path, including the wait for transmission, so a long run of puts
// is much slower than one block write.
aErr sSerialPut(const uint8_t* byte, void* ref)
{
    return sSerialWrite(byte, 1, ref);
}

aErr sSerialDelete(void* ref)
{
    SerialStream* s = sRecord(ref);
    if (!s) return aErrParam;
    tcsetattr(s->fd, TCSANOW, &s->original);
    close(s->fd);
    close(s->wakeFd);
    s->check = aCHECK_DEAD;
    free(s);
    return aErrNone;
}

// Opens and configures the port; the record is the caller's on success.
aErr sOpen(const char* path, int baudIndex, bool parity, int dataBits, int stopBits,
           SerialStream** out)
{
    *out = nullptr;
    if (!path || dataBits < 0 || dataBits > 1 || stopBits < 0 || stopBits > 1 ||
        strlen(path) > aSERIAL_PATH_MAX)
        return aErrResource;
    SerialStream* s = static_cast<SerialStream*>(calloc(1, sizeof(SerialStream)));
    if (!s) return aErrResource;
    s->check = aSTREAM_SERIAL_CHECK;
    s->baudIndex = baudIndex;
    strcpy(s->path, path);
    s->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wakeFd < 0) {
        free(s);
        return aErrResource;
    }
    s->fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s->fd < 0) {
        const int e = errno;
        close(s->wakeFd);
        free(s);
        if (e == ENOENT) return aErrNotFound;
        if (e == EBUSY) return aErrBusy;
        return (e == EACCES || e == EPERM) ? aErrPermission : aErrIO;
    }
    // Two programs driving one port garble each other's exchanges: whoever opens it holds an
    // exclusive advisory lock until the close, and a second opener is refused.
    if (flock(s->fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        close(s->fd);
        close(s->wakeFd);
        free(s);
        return e == EWOULDBLOCK ? aErrBusy : aErrIO;
    }
    // The descriptor stays non-blocking: reads already return at once (VMIN 0, VTIME 0) and
    // writes wait in poll with a bound instead of blocking without one.
    aErr err = aErrNone;
    if (tcgetattr(s->fd, &s->original) != 0) {
        err = aErrIO;
    } else {
        termios t;
        memset(&t, 0, sizeof t);
        t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
        t.c_oflag = 0;
        t.c_lflag = 0;
        t.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBits == 0 ? CS8 : CS7) |
                    (stopBits == 1 ? CSTOPB : 0);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        const speed_t speed =
            (baudIndex >= 0 && baudIndex < aSERIAL_BAUD_INDEX_COUNT) ? kSpeeds[baudIndex] : B0;
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        s->applied = t;
        if (tcsetattr(s->fd, TCSANOW, &t) != 0 || tcflush(s->fd, TCIOFLUSH) != 0) err = aErrIO;
    }
    if (err != aErrNone) {
        close(s->fd);
        close(s->wakeFd);
        free(s);
        return err;
    }
    *out = s;
    return aErrNone;
}

} // namespace

uint32_t aStream_SerialBaudForIndex(int baudIndex)
{
    return (baudIndex >= 0 && baudIndex < aSERIAL_BAUD_INDEX_COUNT) ? kRates[baudIndex] : 0;
}

int aStream_SerialIndexForBaud(uint32_t baudRate)
{
    // Only exact rates match: 9600 gives 2, 9601 gives -1.
    for (int i = 0; i < aSERIAL_BAUD_INDEX_COUNT; ++i)
        if (kRates[i] == baudRate) return i;
    return -1;
}

aErr aStream_CreateSerial(const char* path, int baudIndex, bool parity, int dataBits, int stopBits,
                          aStreamRef* stream)
{
    if (!stream) return aErrResource;
    *stream = nullptr;
    SerialStream* s = nullptr;
    const aErr e = sOpen(path, baudIndex, parity, dataBits, stopBits, &s);
    if (e != aErrNone) return e;
    aStreamRef created = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, s);
    if (!created) {
        sSerialDelete(s);
        return aErrResource;
    }
    aStream_SetWakeProc(created, sSerialWake);
    *stream = created;
    return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char* path, int baudIndex, bool parity, int dataBits,
                                     int stopBits, aStreamRef* stream)
{
    if (!stream) return aErrResource;
    *stream = nullptr;
    SerialStream* s = nullptr;
    aErr e = sOpen(path, baudIndex, parity, dataBits, stopBits, &s);
    if (e != aErrNone) return e;
    e = aStream_CreateCobsEncoding(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, s, stream,
                                   sSerialWake);
    if (e != aErrNone) sSerialDelete(s);
    return e;
}
