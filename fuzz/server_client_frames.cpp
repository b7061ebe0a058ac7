// What a link server sends its clients: any frames (the input cut into frames, each led by
// a 16-bit big-endian length, at most one batch long) from a server socket in this program
// to the client stream, which must hand on exactly the bytes of the frames that are stream
// batches, in order, and drop the rest. At most 200 frames an input; a frame the test sends
// last marks the end of each input.
#include "aServer_frames.h"
#include "aStream.h"
#include "aStream_ZeroMQClient.h"
#include "aTime.h"

#include <czmq.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kEndWaitMs = 5000; // the end marker comes within this
constexpr size_t kFramesMax = 200;    // well below what the stream queues unread

struct Server {
    zsock_t* router = nullptr;
    zframe_t* client = nullptr; // the client's routing id
    aStreamRef stream = nullptr;
};

Server& sServer()
{
    static Server* s = [] {
        Server* made = new Server; // kept until the process ends
        zsys_handler_set(nullptr);
        made->router = zsock_new_router("tcp://127.0.0.1:*");
        // A ROUTER drops what it takes for a full queue, and in a burst as fast as this one
        // it learns late how much its peer has read; mandatory routing waits instead, so
        // every frame sent reaches the client and what is missing was lost by the client.
        if (made->router) zsock_set_router_mandatory(made->router, 1);
        const char* endpoint = made->router ? zsock_endpoint(made->router) : nullptr;
        const char* colon = endpoint ? std::strrchr(endpoint, ':') : nullptr;
        if (!colon) std::abort();
        const uint16_t port = uint16_t(std::atoi(colon + 1));
        if (aStream_CreateClient(htonl(INADDR_LOOPBACK), port, &made->stream) != aErrNone)
            std::abort();
        // The client's first packet names it to the server.
        const uint8_t hello[] = {4, 1, 0x31};
        if (aStream_Write(made->stream, hello, sizeof hello) != aErrNone) std::abort();
        zmsg_t* first = zmsg_recv(made->router);
        if (!first || zmsg_size(first) != 2) std::abort();
        made->client = zmsg_pop(first);
        zmsg_destroy(&first);
        // Closed before czmq's own exit handler (registered earlier, so run later) ends its
        // context under the running relay.
        std::atexit([] {
            Server& s = sServer();
            aStream_Destroy(&s.stream);
            zframe_destroy(&s.client);
            zsock_destroy(&s.router);
        });
        return made;
    }();
    return *s;
}

void sSend(Server& s, const uint8_t* data, size_t size)
{
    zmsg_t* msg = zmsg_new();
    zmsg_append(msg, &s.client);
    s.client = zframe_dup(zmsg_first(msg));
    zmsg_addmem(msg, data, size);
    if (zmsg_send(&msg, s.router) != 0) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static uint32_t inputs = 0;
    Server& s = sServer();
    Bytes expected;
    size_t at = 0;
    for (size_t frames = 0; at + 2 <= size && frames < kFramesMax; ++frames) {
        size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        length = std::min({length, size - at, size_t(aSERVER_BATCH_MAX)});
        sSend(s, data + at, length);
        if (aServer_IsBatchFrame(data + at, length))
            expected.insert(expected.end(), data + at, data + at + length);
        at += length;
    }
    ++inputs;
    const uint8_t end[] = {2, 4, 'E', uint8_t(inputs >> 16), uint8_t(inputs >> 8), uint8_t(inputs)};
    sSend(s, end, sizeof end);
    expected.insert(expected.end(), end, end + sizeof end);

    Bytes got;
    const uint64_t start = aTime_GetMSTicks();
    while (got.size() < expected.size()) {
        uint8_t byte = 0;
        const aErr e = aStream_Read(s.stream, &byte, 1);
        if (e == aErrNone) {
            got.push_back(byte);
        } else if (e != aErrNotReady || aTime_GetMSTicks() - start > kEndWaitMs) {
            std::abort(); // the connection failed, or bytes were lost
        }
    }
    if (got != expected) std::abort();
    return 0;
}
