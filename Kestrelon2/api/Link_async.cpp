// Stream delivery: the registration of the stream filter, and the callback worker that runs
// queued callbacks outside the engine's reader thread.
#include "internal/LinkImpl.h"
#include "internal/StreamDispatch.h"

#include <chrono>
#include <new>

namespace Veltrane {
namespace Kestrelon {

namespace {

// The worker's longest wait while the queue is empty; a queued call or a stop wakes it.
constexpr std::chrono::milliseconds kIdleWait{1000};

} // namespace

aErr Link::impl::startDelivery()
{
    if (worker) return aErrNone;
    // A callback that ended delivery and starts it again keeps its own worker running.
    const std::thread::id self = std::this_thread::get_id();
    for (auto it = retired.begin(); it != retired.end(); ++it) {
        if ((*it)->thread.get_id() != self) continue;
        {
            std::lock_guard<std::mutex> pop(popMutex);
            (*it)->stop.store(false);
        }
        worker = std::move(*it);
        retired.erase(it);
        return aErrNone;
    }
    std::unique_ptr<StreamWorker> w(new (std::nothrow) StreamWorker);
    if (!w) return aErrResource;
    try {
        w->thread = std::thread(&impl::asyncWork, this, w.get());
        retired.reserve(retired.size() + 1); // so that retiring it later cannot fail
    } catch (...) {
        if (w->thread.joinable()) {
            w->stop.store(true);
            w->thread.join();
        }
        return aErrResource;
    }
    worker = std::move(w);
    return aErrNone;
}

void Link::impl::stopDelivery()
{
    if (filterLink != 0) {
        // After this no sample reaches this Link, so nothing more is queued.
        streamDispatchRemove(filterLink, this);
        filterLink = 0;
    }
    {
        std::lock_guard<std::mutex> guard(tableMutex);
        table.clear();
    }
    std::lock_guard<std::mutex> pop(popMutex);
    // The waiting calls are freed, not run: their references may be gone once the caller
    // has ended delivery.
    freeQueuedCalls();
    if (!worker) return;
    worker->stop.store(true);
    wakeWorker();
    // Joined later, outside controlMutex (joinRetiredWorkers): the worker may be the caller,
    // or be running a callback that waits for controlMutex.
    retired.push_back(std::move(worker));
}

void Link::impl::joinRetiredWorkers()
{
    std::vector<std::unique_ptr<StreamWorker>> done;
    {
        std::lock_guard<std::mutex> control(controlMutex);
        const std::thread::id self = std::this_thread::get_id();
        for (auto it = retired.begin(); it != retired.end();) {
            if ((*it)->thread.get_id() == self) {
                ++it;
                continue;
            }
            done.push_back(std::move(*it));
            it = retired.erase(it);
        }
    }
    for (auto& w : done) w->thread.join();
}

void Link::impl::freeQueuedCalls()
{
    asyncPacket call;
    while (queue.pop(call)) aPacket_Destroy(&call.packet);
}

void Link::impl::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet)
{
    if (!entry.callback) return;
    asyncPacket call;
    call.packet = aPacket_Copy(packet);
    if (!call.packet) return;
    try {
        call.callback = entry.callback;
    } catch (...) {
        aPacket_Destroy(&call.packet);
        return;
    }
    call.reference = entry.reference;
    // A full queue loses the call; the sample still updates the cache.
    if (!queue.push(call)) {
        aPacket_Destroy(&call.packet);
        return;
    }
    wakeWorker();
}

void Link::impl::wakeWorker()
{
    {
        std::lock_guard<std::mutex> guard(wakeMutex);
        wakePending = true;
    }
    wakeSignal.notify_all();
}

void Link::impl::asyncWork(StreamWorker* self)
{
    for (;;) {
        asyncPacket call;
        bool got;
        {
            std::lock_guard<std::mutex> pop(popMutex);
            if (self->stop.load()) return;
            got = queue.pop(call);
        }
        if (!got) {
            // A push after the pop above has set wakePending, so it is not missed.
            std::unique_lock<std::mutex> guard(wakeMutex);
            wakeSignal.wait_for(guard, kIdleWait, [&] { return wakePending || self->stop.load(); });
            // A stopped worker leaves the wake to the one that replaces it.
            if (!self->stop.load()) wakePending = false;
            continue;
        }
        try {
            call.callback(call.packet, call.reference);
        } catch (...) {
            // A callback's exception ends that call only.
        }
        aPacket_Destroy(&call.packet);
    }
}

} // namespace Kestrelon
} // namespace Veltrane
