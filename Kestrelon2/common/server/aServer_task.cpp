// What the server's tasks share: starting a czmq actor and
// stopping it within a bound, private socket pairs, sending without blocking, and the
// debug log.
#include "aServerInternal.h"
#include "aServer_ZeroMQ.h"
#include "zActorStop.h"

#include <stdarg.h>

namespace {

constexpr size_t kLogLineMax = 512;

// Null means logging is off. Atomic, because one thread may set it while others log; the stream is
// never closed here.
std::atomic<FILE*> sLogStream{nullptr};
// Atomic, so callers on different threads get different numbers.
std::atomic<unsigned> sEndpointCounter{0};

} // namespace

void aServer_SetLogStream(FILE* stream)
{
    sLogStream.store(stream);
}

void aServer_Log(const char* format, ...)
{
    // Loaded once, so the pointer tested is the one written to even if the stream is replaced
    // meanwhile.
    FILE* stream = sLogStream.load();
    if (!stream) return;
    char line[kLogLineMax];
    va_list args;
    va_start(args, format);
    // Cuts the text at 511 characters; a line cut this way loses its newline too.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fprintf(stream, "NETWORK: %s", line);
    fflush(stream);
}

zactor_t* aServer_StartTask(zactor_fn* handler, aServerTaskBase* context)
{
    if (!handler || !context) return nullptr;
    return zactor_new(handler, context);
}

bool aServer_StopTask(zactor_t** task, aServerTaskBase* context)
{
    if (!task || !*task) return true;
    zActor_destroyWithin(task, aSERVER_TASK_STOP_MS);
    // Pairs with the release store in aServer_FinishTask: when this reads true, everything the
    // task wrote before finishing is visible here. On false the task may still be running, so the
    // context must stay alive.
    const bool finished = context->finished.load(std::memory_order_acquire);
    if (!finished) aServer_Log("task did not end within %d ms\n", aSERVER_TASK_STOP_MS);
    return finished;
}

void aServer_FinishTask(aServerTaskBase* context)
{
    context->finished.store(true, std::memory_order_release);
}

zpoller_t* aServer_NewPoller(void* first)
{
    zpoller_t* poller = zpoller_new(first, nullptr);
    // Keeps czmq's interrupt handling from ending a wait early on SIGINT or SIGTERM.
    if (poller) zpoller_set_nonstop(poller, true);
    return poller;
}

void aServer_CloseSocket(zsock_t** socket)
{
    if (!socket || !*socket) return;
    // Unsent messages are discarded, so shutting down does not wait for a peer to take them.
    zsock_set_linger(*socket, 0);
    zsock_destroy(socket);
}

std::string aServer_PrivateEndpoint(const char* what)
{
    return std::string("inproc://kestrelon2-") + what + "-" + std::to_string(++sEndpointCounter);
}

zsock_t* aServer_NewPairEnd(const std::string& endpoint, bool bind)
{
    zsock_t* socket = zsock_new(ZMQ_DEALER);
    if (!socket) return nullptr;
    zsock_set_linger(socket, 0);
    const int result = bind ? zsock_bind(socket, "%s", endpoint.c_str())
                            : zsock_connect(socket, "%s", endpoint.c_str());
    // Closing also nulls the local pointer, so a failed bind or connect returns nullptr.
    if (result < 0) aServer_CloseSocket(&socket);
    return socket;
}

bool aServer_SendFrame(zsock_t* socket, const void* data, size_t size, bool more)
{
    zframe_t* frame = zframe_new(data, size);
    if (!frame) return false;
    const int flags = ZFRAME_DONTWAIT | (more ? ZFRAME_MORE : 0);
    // A successful send takes the frame over; after a failure, such as a full queue, it is still
    // ours to destroy.
    if (zframe_send(&frame, socket, flags) == 0) return true;
    zframe_destroy(&frame);
    return false;
}
