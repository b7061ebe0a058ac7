// A private network for tests of network discovery, made with the lab's namespace runner
// (lab/netns_lab.sh): the host side, which a thread of the test joins to run the library
// in-process, and the lab side, where virtual modules run, joined by a veth pair
// (198.18.N.1 on the host side, 198.18.N.2 on the lab side). Nothing reaches the machine's
// own interfaces. Making namespaces needs root; available() tells whether it can be done.
#ifndef TESTS_SUPPORT_NETNSLAB_H
#define TESTS_SUPPORT_NETNSLAB_H

#include "VirtualModule.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class NetnsLab {
public:
    // Whether namespaces can be made on this machine (asked once); when not, *why says why.
    static bool available(std::string* why);

    // Makes a pair with a name of its own (process id and a counter); see ok().
    NetnsLab();
    // Stops the modules it started, then removes both namespaces.
    ~NetnsLab();
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; } // why the last step failed
    const std::string& name() const { return m_name; }
    unsigned index() const { return m_index; } // the N of 198.18.N.x
    uint32_t hostAddress() const;              // 198.18.N.1, network byte order
    uint32_t labAddress() const;               // 198.18.N.2, network byte order
    std::string hostAddressText() const;
    std::string labAddressText() const;

    // Starts a virtual module on the lab side with its TCP listener on the lab address,
    // answering discovery, without a pseudo-terminal, plus these options. The lab keeps it
    // (stopped by the destructor at the latest). Null when it did not start.
    VirtualModule* startModule(const std::vector<std::string>& options = {});

    // Runs fn on a new thread that has joined the host side's network namespace and waits
    // for it. Sockets fn opens belong to the host side. False, without running fn, when the
    // thread could not join it.
    bool runOnHost(const std::function<void()>& fn);
    // The same on the lab side. Threads fn starts stay there after it returns.
    bool runOnLab(const std::function<void()>& fn);

private:
    bool runOn(const std::string& side, const std::function<void()>& fn);

    bool m_ok = false;
    std::string m_error;
    std::string m_name;
    unsigned m_index = 0;
    std::vector<std::unique_ptr<VirtualModule>> m_modules;
};

} // namespace testsupport

#endif
