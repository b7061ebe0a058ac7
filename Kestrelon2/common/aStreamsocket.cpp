// TCP socket stream.
#include "aStreamsocket.h"

#include "aTime.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <new>

namespace {

// Carries a byte stream over one TCP connection and restores that connection from inside the read
// and write calls. Creation connects first and hands the record to aStream only once the socket is
// up; the stream's procedures then get it back as their reference. Reads are served from a small
// receive buffer, while writes go straight to the socket. Both sides share the descriptor, the
// connected flag and the generation under one mutex, which is released while a reader polls for
// input or a writer pauses between passes.
constexpr uint32_t kFlagConnected = 0x1;
constexpr size_t kRxBufferSize = 512; // bytes taken from the socket per receive call

struct SocketStream {
    uint32_t check;
    uint16_t port;
    sockaddr_in address;
    int fd;
    int wakeFd; // eventfd: a wake makes the idle wait of a get end at once
    uint32_t flags;
    uint64_t generation; // counts connections; a wait on an older one is discarded
    std::mutex lock;     // guards fd, flags, generation and the receive buffer
    uint8_t rx[kRxBufferSize];
    // Bytes from rxIndex up to rxCount are received but not yet delivered; equal values mean the
    // buffer is empty.
    size_t rxCount;
    size_t rxIndex;
};

SocketStream* sRecord(void* ref)
{
    SocketStream* s = static_cast<SocketStream*>(ref);
    return (s && s->check == aSTREAM_SOCKET_CHECK) ? s : nullptr;
}

aErr sErrnoToConnectErr(int e)
{
    return (e == ECONNRESET || e == ETIMEDOUT || e == ECONNREFUSED) ? aErrConnection : aErrIO;
}

bool sIsBroken(int e)
{
    return e == ECONNRESET || e == ENOTCONN || e == ETIMEDOUT || e == EPIPE;
}

bool sSetNonBlocking(int fd)
{
    const int fl = fcntl(fd, F_GETFL, 0);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) >= 0;
}

// The caller holds the lock, also through the pause. Without an open descriptor there is no pause,
// so a first connect starts at once. Clearing the buffer indexes keeps bytes of the old connection
// from being read as part of the new one.
void sCloseLocked(SocketStream* s)
{
    if (s->fd >= 0) {
        s->flags &= ~kFlagConnected;
        close(s->fd);
        s->fd = -1;
        aTime_MSSleep(aSOCKET_CLOSE_PAUSE_MS);
    }
    s->rxCount = s->rxIndex = 0;
}

// (Re)connects; the caller holds the lock.
aErr sConnectLocked(SocketStream* s)
{
    sCloseLocked(s);
    // Advances even if the connect below fails, so a reader still polling the old descriptor
    // discards its result.
    ++s->generation;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return aErrIO;
    if (!sSetNonBlocking(fd)) {
        close(fd);
        return aErrIO;
    }
    int err = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&s->address), sizeof s->address) < 0) {
        err = errno;
        if (err == EINPROGRESS) {
            // A non-blocking connect reports EINPROGRESS and finishes later; the socket turns
            // writable on success and on failure alike, so SO_ERROR has to tell which it was.
            pollfd pfd{fd, POLLOUT, 0};
            int n;
            do {
                n = poll(&pfd, 1, aSOCKET_CONNECT_TIMEOUT_MS);
            } while (n < 0 && errno == EINTR);
            if (n == 0) {
                err = ETIMEDOUT;
            } else if (n < 0) {
                err = errno;
            } else {
                socklen_t len = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
            }
        }
    }
    if (err != 0) {
        close(fd);
        return sErrnoToConnectErr(err);
    }
    const int one = 1;
    const timeval noTimeout{0, 0};
    // Linger on with zero seconds makes close drop unsent data and reset the connection instead of
    // waiting for the peer.
    const linger lingerReset{1, 0};
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerReset, sizeof lingerReset) < 0 ||
        !sSetNonBlocking(fd)) {
        close(fd);
        return aErrIO;
    }
    // The descriptor and the flag are published together, after every option is set, so a failure
    // above leaves the stream disconnected with fd at -1.
    s->fd = fd;
    s->flags |= kFlagConnected;
    return aErrNone;
}

// One receive into the buffer. Returns aErrNone with bytes, aErrNotReady when none are
// waiting, and for a broken or closed connection reconnects (error on failure) and then
// answers aErrNotReady, so the caller tries again.
aErr sFillLocked(SocketStream* s)
{
    const ssize_t n = recv(s->fd, s->rx, sizeof s->rx, MSG_DONTWAIT);
    if (n > 0) {
        s->rxCount = size_t(n);
        s->rxIndex = 0;
        return aErrNone;
    }
    const int e = (n == 0) ? ECONNRESET : errno; // an orderly close is handled as a reset
    // Nothing waiting and an interrupted call both leave the connection intact, so neither may
    // trigger a reconnect.
    if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)) return aErrNotReady;
    if (sIsBroken(e)) {
        s->flags &= ~kFlagConnected;
        const aErr c = sConnectLocked(s);
        return c != aErrNone ? c : aErrNotReady;
    }
    return aErrConnection;
}

aErr sSocketGet(uint8_t* byte, void* ref)
{
    SocketStream* s = sRecord(ref);
    if (!s || !byte) return aErrParam;
    int fd;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        if (!(s->flags & kFlagConnected)) return aErrConnection;
        if (s->rxIndex < s->rxCount) {
            *byte = s->rx[s->rxIndex++];
            return aErrNone;
        }
        const aErr e = sFillLocked(s);
        if (e == aErrNone) {
            *byte = s->rx[s->rxIndex++];
            return aErrNone;
        }
        if (e != aErrNotReady) return e;
        fd = s->fd;
        generation = s->generation;
    }
    // Idle: wait for input without holding the lock, so an idle link does not spin and the
    // writer can use the socket meanwhile; a bounded time, or the reader's own bound when a
    // wake can end the wait. A wake ends it (and is consumed) so that a stopping reader sees
    // its flag at once.
    pollfd pfd[2] = {{fd, POLLIN, 0}, {s->wakeFd, POLLIN, 0}};
    const bool wakes = s->wakeFd >= 0;
    if (poll(pfd, wakes ? 2 : 1, int(wakes ? aStream_IdleWaitMs() : aSTREAM_IDLE_WAIT_MS)) <= 0)
        return aErrNotReady;
    if (pfd[1].revents & POLLIN) {
        eventfd_t count = 0;
        eventfd_read(s->wakeFd, &count);
        return aErrNotReady;
    }
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->generation != generation || !(s->flags & kFlagConnected)) return aErrNotReady;
    const aErr e = sFillLocked(s);
    if (e != aErrNone) return e;
    *byte = s->rx[s->rxIndex++];
    return aErrNone;
}

// Sends in passes, taking the lock for each pass and sleeping without it. A length of 0 succeeds
// if the stream is connected. When a reconnect succeeds, the remaining bytes continue on the new
// connection.
aErr sSocketWrite(const uint8_t* data, size_t length, void* ref)
{
    SocketStream* s = sRecord(ref);
    if (!s || !data) return aErrParam;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        if (!(s->flags & kFlagConnected)) return aErrConnection;
    }
    const uint64_t start = aTime_GetMSTicks();
    int attempts = 0;
    aErr last = aErrTimeout;
    while (length > 0) {
        {
            std::lock_guard<std::mutex> guard(s->lock);
            // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, which sIsBroken
            // recognises, instead of a SIGPIPE signal that could end the process.
            const ssize_t n = (s->flags & kFlagConnected)
                                  ? send(s->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT)
                                  : -1;
            const int e = (s->flags & kFlagConnected) ? errno : ENOTCONN;
            if (n > 0) {
                data += n;
                length -= size_t(n);
                // Progress restarts the count. If 4 of 10 bytes are taken, the other 6 get nine
                // more counted attempts, with 60 ms between passes, before the limit of 10 is
                // reached.
                attempts = 1;
                last = aErrTimeout;
            } else if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)) {
                ++attempts;
                last = aErrTimeout;
            } else if (n < 0 && sIsBroken(e)) {
                s->flags &= ~kFlagConnected;
                // A failed reconnect is not counted as an attempt; the next pass finds the flag
                // clear, takes ENOTCONN and connects again until the time budget ends.
                last = sConnectLocked(s);
                if (last == aErrNone) {
                    ++attempts;
                    last = aErrTimeout;
                }
            } else {
                last = aErrIO;
            }
        }
        if (length == 0) break;
        if (attempts >= aSOCKET_WRITE_ATTEMPTS ||
            aTime_GetMSTicks() - start >= aSOCKET_WRITE_BUDGET_MS)
            return last;
        aTime_MSSleep(aSOCKET_WRITE_RETRY_MS);
    }
    return aErrNone;
}

aErr sSocketPut(const uint8_t* byte, void* ref)
{
    return sSocketWrite(byte, 1, ref);
}

void sSocketWake(void* ref)
{
    SocketStream* s = sRecord(ref);
    if (s && s->wakeFd >= 0) eventfd_write(s->wakeFd, 1);
}

aErr sSocketDelete(void* ref)
{
    SocketStream* s = sRecord(ref);
    if (!s) return aErrParam;
    if (s->fd >= 0) close(s->fd);
    if (s->wakeFd >= 0) close(s->wakeFd);
    s->check = aCHECK_DEAD;
    delete s;
    return aErrNone;
}

} // namespace

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStreamRef* stream)
{
    if (!stream) return aErrResource;
    *stream = nullptr;
    SocketStream* s = new (std::nothrow) SocketStream();
    if (!s) return aErrResource;
    s->check = aSTREAM_SOCKET_CHECK;
    s->port = port;
    s->address.sin_family = AF_INET;
    s->address.sin_port = htons(port);
    s->address.sin_addr.s_addr = address;
    s->fd = -1;
    // Without an eventfd the stream still works; a stop then waits out the idle bound.
    s->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    aErr e;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        e = sConnectLocked(s);
    }
    aStreamRef created =
        e == aErrNone ? aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, s)
                      : nullptr;
    if (!created) {
        sSocketDelete(s);
        return aErrResource;
    }
    aStream_SetWakeProc(created, sSocketWake);
    *stream = created;
    return aErrNone;
}
