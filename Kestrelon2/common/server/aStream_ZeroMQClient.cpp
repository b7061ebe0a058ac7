// The link server's client stream: one TCP connection to the server's front end speaking
// the ZeroMQ wire protocol (ZMTP 3.1, NULL security) as a DEALER, written by the link's
// writer and read by its reader themselves, so a request and its reply cross no thread of
// this process besides the link's own. Each packet goes out as one single-frame message;
// each message from the server (a reply or a stream batch) is checked and read byte by
// byte. The connection is pinged every second and counts as down after three without a
// word from the server, or as soon as the server closes it. A server on loopback is used
// only when its listening socket belongs to this user or root, checked before connecting
// and again once the server has accepted the handshake.
#include "aStream_ZeroMQClient.h"

#include "aServerInternal.h"
#include "aSocketOwner.h"
#include "aTime.h"
#include "zSysInterruptHandler.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

namespace {

constexpr uint64_t kSendBoundMs = 100;     // a frame waits this long for room to be sent
constexpr uint64_t kPingEveryMs = 1000;    // the connection is checked this often
constexpr uint64_t kSilenceLimitMs = 3000; // and dropped after this long without a word
constexpr uint64_t kRedialEveryMs = 1000;  // a lost connection is made again this often

// The wire protocol's layout. The greeting: signature (0xFF, 8 bytes, 0x7F), version 3.1,
// the mechanism's name in 20 bytes, the as-server byte and filler.
constexpr size_t kGreetingSize = 64;
constexpr size_t kSignatureEnd = 9, kVersionMajor = 10, kVersionMinor = 11;
constexpr size_t kMechanism = 12, kMechanismSize = 20;
constexpr uint8_t kFlagMore = 0x01, kFlagLong = 0x02, kFlagCommand = 0x04;
constexpr size_t kShortHeader = 2, kLongHeader = 9;
constexpr size_t kFrameMax = aSERVER_BATCH_MAX; // larger frames end the connection
constexpr size_t kBufferSize = 2 * (kFrameMax + kLongHeader);
const uint8_t kReady[] = {5,   'R', 'E', 'A', 'D', 'Y', 11, 'S', 'o', 'c', 'k', 'e', 't', '-',
                          'T', 'y', 'p', 'e', 0,   0,   0,  6,   'D', 'E', 'A', 'L', 'E', 'R'};
const uint8_t kPing[] = {4, 'P', 'I', 'N', 'G', 0, 0}; // no time to live asked of the server

// Whether the server at address:port may be used: anywhere off this host (nothing to
// check), or a listener of this user or root.
bool sTrustedServer(uint32_t address, uint16_t port)
{
    if (!aSocketOwner_IsLoopback(address)) return true;
    uint32_t uid = 0;
    if (aSocketOwner_TcpListener(address, port, &uid) && aSocketOwner_IsTrusted(uid)) return true;
    aServer_Log("server on loopback port %u is not this user's; not used\n", unsigned(port));
    return false;
}

struct ClientStream {
    uint32_t check = aSTREAM_CLIENT_CHECK;
    uint32_t address = 0; // the server's
    uint16_t port = 0;
    int fd = -1;                   // the connection (changes under sendLock, by the reader)
    int wake = -1;                 // eventfd: a wake was asked for
    std::mutex sendLock;           // one frame at a time on the connection
    std::atomic<bool> down{false}; // no frames: the connection has ended or is being made
    std::atomic<bool> lost{false}; // the connection in hand has ended
    // Reader only:
    uint8_t input[kBufferSize];
    size_t inputStart = 0, inputEnd = 0;
    bool dropping = false; // the rest of a message of several frames is skipped
    const uint8_t* frame = nullptr;
    size_t frameSize = 0, position = 0;
    uint64_t heardAt = 0, pingedAt = 0;
    uint64_t dialedAt = 0;        // the last attempt to connect
    aPacket* assembler = nullptr; // writer: packet being gathered
};

ClientStream* sRecord(void* reference)
{
    ClientStream* c = static_cast<ClientStream*>(reference);
    return (c && c->check == aSTREAM_CLIENT_CHECK) ? c : nullptr;
}

void sGoDown(ClientStream* c, const char* why)
{
    c->lost = true;
    if (!c->down.exchange(true)) aServer_Log("connection to the server lost: %s\n", why);
    shutdown(c->fd, SHUT_RDWR);
}

// Writes size bytes within kSendBoundMs; the caller holds sendLock.
bool sSendAll(ClientStream* c, const uint8_t* data, size_t size)
{
    const uint64_t until = aTime_GetMSTicks() + kSendBoundMs;
    while (size > 0) {
        const ssize_t n = send(c->fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const uint64_t now = aTime_GetMSTicks();
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || now >= until) return false;
        struct pollfd p = {c->fd, POLLOUT, 0};
        poll(&p, 1, int(until - now));
    }
    return true;
}

// One frame: a message frame of one part, or a command.
bool sSendFrame(ClientStream* c, const uint8_t* body, size_t size, bool command)
{
    if (size > 255 || c->down) return false;
    uint8_t wire[kShortHeader + 255];
    wire[0] = command ? kFlagCommand : 0;
    wire[1] = uint8_t(size);
    memcpy(wire + kShortHeader, body, size);
    std::lock_guard<std::mutex> guard(c->sendLock);
    // A frame cut off half-way would leave the connection useless.
    if (sSendAll(c, wire, kShortHeader + size)) return true;
    sGoDown(c, "a frame could not be sent");
    return false;
}

// Waits up to timeoutMs (-1: no bound) for input and reads what there is. False when the
// wait ended without input (time, a wake) or the connection ended.
bool sFill(ClientStream* c, int timeoutMs)
{
    if (c->inputStart > 0) {
        memmove(c->input, c->input + c->inputStart, c->inputEnd - c->inputStart);
        c->inputEnd -= c->inputStart;
        c->inputStart = 0;
    }
    struct pollfd fds[] = {{c->fd, POLLIN, 0}, {c->wake, POLLIN, 0}};
    if (poll(fds, c->wake >= 0 ? 2 : 1, timeoutMs) <= 0) return false;
    if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        if (read(c->wake, &count, sizeof count) < 0 && errno != EAGAIN)
            aServer_Log("wake-up not cleared: %d\n", errno);
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return false;
    const ssize_t n = recv(c->fd, c->input + c->inputEnd, sizeof c->input - c->inputEnd, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        sGoDown(c, n == 0 ? "closed by the server" : strerror(errno));
        return false;
    }
    if (n < 0) return false;
    c->inputEnd += size_t(n);
    c->heardAt = aTime_GetMSTicks();
    return true;
}

// The next whole frame in the input, if there is one: *flags, *body and *size set.
bool sParseFrame(ClientStream* c, uint8_t* flags, const uint8_t** body, size_t* size)
{
    const uint8_t* at = c->input + c->inputStart;
    const size_t have = c->inputEnd - c->inputStart;
    if (have < kShortHeader) return false;
    const bool isLong = (at[0] & kFlagLong) != 0;
    const size_t header = isLong ? kLongHeader : kShortHeader;
    if (have < header) return false;
    uint64_t length = at[1];
    if (isLong) {
        length = 0;
        for (size_t i = 1; i < kLongHeader; ++i) length = length << 8 | at[i];
    }
    if (length > kFrameMax) {
        sGoDown(c, "a frame longer than the limit");
        return false;
    }
    if (have < header + length) return false;
    *flags = at[0];
    *body = at + header;
    *size = size_t(length);
    c->inputStart += header + size_t(length);
    return true;
}

// Answers the server's PING; ends the connection on its ERROR.
void sOnCommand(ClientStream* c, const uint8_t* body, size_t size)
{
    const size_t nameSize = size > 0 ? body[0] : 0;
    if (nameSize + 1 > size) return;
    const char* name = reinterpret_cast<const char*>(body + 1);
    if (nameSize == 4 && memcmp(name, "PING", 4) == 0 && size >= 7) {
        uint8_t pong[5 + 16] = {4, 'P', 'O', 'N', 'G'};
        const size_t context = std::min<size_t>(size - 7, 16);
        memcpy(pong + 5, body + 7, context);
        sSendFrame(c, pong, 5 + context, true);
    } else if (nameSize == 5 && memcmp(name, "ERROR", 5) == 0) {
        sGoDown(c, "the server refused the connection");
    }
}

// Pings the server when it has been quiet, and gives the connection up after too long.
void sKeepAlive(ClientStream* c)
{
    const uint64_t now = aTime_GetMSTicks();
    if (now - c->heardAt >= kSilenceLimitMs) {
        sGoDown(c, "no answer to pings");
    } else if (now - c->heardAt >= kPingEveryMs && now - c->pingedAt >= kPingEveryMs) {
        c->pingedAt = now;
        sSendFrame(c, kPing, sizeof kPing, true);
    }
}

// The next message of one frame from the server, into c->frame, waiting up to timeoutMs.
bool sNextMessage(ClientStream* c, int timeoutMs)
{
    const uint64_t until = aTime_GetMSTicks() + uint64_t(timeoutMs);
    for (;;) {
        uint8_t flags = 0;
        const uint8_t* body = nullptr;
        size_t size = 0;
        while (!c->down && sParseFrame(c, &flags, &body, &size)) {
            if (flags & kFlagCommand) {
                sOnCommand(c, body, size);
                continue;
            }
            const bool whole = !c->dropping && !(flags & kFlagMore);
            c->dropping = (flags & kFlagMore) != 0;
            if (!whole || !aServer_IsBatchFrame(body, size)) {
                aServer_Log("malformed frame from the server dropped\n");
                continue;
            }
            c->frame = body;
            c->frameSize = size;
            c->position = 0;
            return true;
        }
        const uint64_t now = aTime_GetMSTicks();
        if (c->down || now >= until || !sFill(c, int(until - now))) {
            if (!c->down) sKeepAlive(c);
            // A wake or a short read before the bound: look again while there is time.
            if (c->down || aTime_GetMSTicks() >= until || c->inputEnd == c->inputStart)
                return false;
        }
    }
}

// Reads the server's greeting and READY within the deadline; false when it is no ROUTER of
// this protocol.
bool sHandshake(ClientStream* c, uint64_t deadline)
{
    uint8_t greeting[kGreetingSize] = {0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F};
    greeting[kVersionMajor] = 3;
    greeting[kVersionMinor] = 1;
    memcpy(greeting + kMechanism, "NULL", 4);
    std::unique_lock<std::mutex> guard(c->sendLock);
    if (!sSendAll(c, greeting, sizeof greeting)) return false;
    guard.unlock();
    while (c->inputEnd < kGreetingSize) {
        const uint64_t now = aTime_GetMSTicks();
        if (now >= deadline || (!sFill(c, int(deadline - now)) && c->lost)) return false;
    }
    const uint8_t* g = c->input;
    static const uint8_t kNull[kMechanismSize] = {'N', 'U', 'L', 'L'};
    if (g[0] != 0xFF || !(g[kSignatureEnd] & 1) || g[kVersionMajor] < 3 ||
        memcmp(g + kMechanism, kNull, kMechanismSize) != 0)
        return false;
    c->inputStart = kGreetingSize;
    uint8_t ready[kShortHeader + sizeof kReady] = {kFlagCommand, uint8_t(sizeof kReady)};
    memcpy(ready + kShortHeader, kReady, sizeof kReady);
    guard.lock();
    if (!sSendAll(c, ready, sizeof ready)) return false;
    guard.unlock();
    for (;;) {
        uint8_t flags = 0;
        const uint8_t* body = nullptr;
        size_t size = 0;
        if (sParseFrame(c, &flags, &body, &size)) {
            return (flags & kFlagCommand) && size >= 6 && body[0] == 5 &&
                   memcmp(body + 1, "READY", 5) == 0;
        }
        const uint64_t now = aTime_GetMSTicks();
        if (now >= deadline) return false;
        if (!sFill(c, int(deadline - now)) && c->lost) return false;
    }
}

// A new connection to the server, connected within aSTREAM_CLIENT_CONNECT_MS (a wake gives
// up); -1 when it cannot be made or the server is not to be trusted.
int sDial(ClientStream* c)
{
    if (!sTrustedServer(c->address, c->port)) return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = c->address;
    to.sin_port = htons(c->port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        struct pollfd p[] = {{fd, POLLOUT, 0}, {c->wake, POLLIN, 0}};
        int error = 0;
        socklen_t length = sizeof error;
        if (errno != EINPROGRESS || poll(p, 2, int(aSTREAM_CLIENT_CONNECT_MS)) < 1 ||
            !(p[0].revents & POLLOUT) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Greets the server on the connection in c->fd within aSTREAM_CLIENT_CONNECT_MS and checks
// that the listener did not change hands meanwhile.
bool sGreet(ClientStream* c)
{
    c->inputStart = c->inputEnd = 0;
    c->dropping = false;
    c->frame = nullptr;
    c->lost = false;
    const uint64_t deadline = aTime_GetMSTicks() + aSTREAM_CLIENT_CONNECT_MS;
    if (!sHandshake(c, deadline) || !sTrustedServer(c->address, c->port)) return false;
    c->heardAt = c->pingedAt = aTime_GetMSTicks();
    return true;
}

aErr sOpen(ClientStream* c, uint32_t address, uint16_t port)
{
    c->address = address;
    c->port = port;
    c->assembler = aPacket_Create();
    c->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!c->assembler || c->wake < 0) return aErrMemory;
    c->fd = sDial(c);
    c->dialedAt = aTime_GetMSTicks();
    return c->fd >= 0 && sGreet(c) ? aErrNone : aErrConnection;
}

// Makes a lost connection again, at most every kRedialEveryMs (reader only). Writers send
// nothing until it is up; what was in flight on the old one is gone, as the server's state
// for it (its subscriptions) is.
void sRedial(ClientStream* c)
{
    const uint64_t now = aTime_GetMSTicks();
    if (now - c->dialedAt < kRedialEveryMs) return;
    c->dialedAt = now;
    const int fd = sDial(c);
    if (fd < 0) return;
    {
        std::lock_guard<std::mutex> guard(c->sendLock);
        close(c->fd);
        c->fd = fd;
    }
    if (!sGreet(c)) {
        c->lost = true;
        shutdown(c->fd, SHUT_RDWR);
        return;
    }
    c->down = false;
    aServer_Log("connection to the server made again\n");
}

void sClose(ClientStream* c)
{
    if (c->fd >= 0) close(c->fd);
    if (c->wake >= 0) close(c->wake);
    c->fd = c->wake = -1;
    if (c->assembler) aPacket_Destroy(&c->assembler);
}

aErr sGet(uint8_t* byte, void* reference)
{
    ClientStream* c = sRecord(reference);
    if (!c || !byte) return aErrParam;
    if (!c->frame) {
        if (c->down) sRedial(c);
        const bool got = !c->down && sNextMessage(c, int(aSTREAM_IDLE_WAIT_MS));
        zSysInterruptHandler_process();
        if (!got) return c->down ? aErrConnection : aErrNotReady;
    }
    *byte = c->frame[c->position++];
    if (c->position >= c->frameSize) c->frame = nullptr;
    return aErrNone;
}

aErr sWrite(const uint8_t* data, size_t length, void* reference)
{
    ClientStream* c = sRecord(reference);
    if (!c || !data) return aErrParam;
    aErr result = aErrNone;
    for (size_t i = 0; i < length; ++i) {
        if (aPacket_AddByte(c->assembler, data[i]) != aErrNone) {
            aPacket_Reset(c->assembler);
            result = aErrPacket;
            continue;
        }
        if (!aPacket_IsComplete(c->assembler)) continue;
        uint8_t frame[aSERVER_PACKET_FRAME_MAX];
        const size_t size = aServer_PacketToFrame(c->assembler, frame, sizeof frame);
        aPacket_Reset(c->assembler);
        if (!sSendFrame(c, frame, size, false)) {
            aServer_Log("request frame not sent: server not connected\n");
            result = aErrWrite;
        }
    }
    return result;
}

aErr sPut(const uint8_t* byte, void* reference)
{
    return sWrite(byte, 1, reference);
}

void sWake(void* reference)
{
    ClientStream* c = sRecord(reference);
    const uint64_t one = 1;
    if (c && write(c->wake, &one, sizeof one) < 0 && errno != EAGAIN)
        aServer_Log("reader not woken: %d\n", errno);
}

aErr sDelete(void* reference)
{
    ClientStream* c = sRecord(reference);
    if (!c) return aErrParam;
    sClose(c);
    c->check = aCHECK_DEAD;
    delete c;
    return aErrNone;
}

} // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream)
{
    if (!stream) return aErrParam;
    *stream = nullptr;
    ClientStream* c = new (std::nothrow) ClientStream();
    if (!c) return aErrMemory;
    const aErr e = sOpen(c, address, port);
    if (e == aErrNone) *stream = aStream_Create(sGet, sPut, sWrite, sDelete, c);
    if (*stream) aStream_SetWakeProc(*stream, sWake);
    if (!*stream) {
        sClose(c);
        delete c;
        return e != aErrNone ? e : aErrResource;
    }
    return aErrNone;
}
