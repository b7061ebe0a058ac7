#include "RackRunner.h"

#include "Interrupt.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

// The shared state of the workers: which modules are taken and which groups are busy.
class Schedule {
public:
    explicit Schedule(const std::vector<RackModule>& modules)
        : m_modules(modules), m_taken(modules.size(), false)
    {
    }

    // The index of the next module whose group is free, waiting while only busy groups are
    // left; -1 when nothing is left to start (or an interruption stops the starting).
    int take()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            if (InterruptRequested()) return -1;
            bool pending = false;
            for (size_t i = 0; i < m_modules.size(); ++i) {
                if (m_taken[i]) continue;
                pending = true;
                if (m_busy.count(m_modules[i].group) != 0) continue;
                m_taken[i] = true;
                m_busy.insert(m_modules[i].group);
                return int(i);
            }
            if (!pending) return -1;
            // A group frees up when its module ends; the bound lets an interruption be seen.
            m_freed.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    void release(int index)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_busy.erase(m_modules[size_t(index)].group);
        }
        m_freed.notify_all();
    }

private:
    const std::vector<RackModule>& m_modules;
    std::mutex m_lock;
    std::condition_variable m_freed;
    std::vector<bool> m_taken;
    std::set<uint32_t> m_busy;
};

} // namespace

std::vector<RackResult> RunRack(const std::vector<RackModule>& modules, unsigned jobs,
                                const RackWork& work)
{
    std::vector<RackResult> results(modules.size());
    for (size_t i = 0; i < modules.size(); ++i) {
        results[i].serialNumber = modules[i].serialNumber;
        results[i].model = modules[i].model;
        results[i].outcome = Outcome::failed(aErrCancel, "not started: the run was interrupted");
    }
    Schedule schedule(modules);
    auto worker = [&] {
        for (int index; (index = schedule.take()) >= 0;) {
            RackResult result = work(modules[size_t(index)]);
            result.serialNumber = modules[size_t(index)].serialNumber;
            result.started = true;
            if (result.model.empty()) result.model = modules[size_t(index)].model;
            results[size_t(index)] = result;
            schedule.release(index);
        }
    };
    std::vector<std::thread> threads;
    const unsigned count = jobs == 0 ? 1 : jobs;
    for (unsigned i = 0; i < count && i < modules.size(); ++i) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();
    return results;
}
