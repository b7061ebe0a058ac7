// Module connection: by serial number, from a spec, through a router; auto networking; the
// packet log of its link.
#include "Module.h"

#include "aTime.h"

#include <new>

namespace Veltrane {
namespace Kestrelon {

namespace {

constexpr int kAddressTries = 4;        // module-address queries while not ready
constexpr uint64_t kAddressRetryMs = 5; // pause after a failed query
const char* const kLinkName = "Link";

} // namespace

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

// A failed allocation leaves m_link null instead of throwing, which is why the methods below test
// it before use.
Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : m_link(new (std::nothrow) Link(kLinkName)), m_address(address), m_networking(networkingMode),
      m_model(model)
{
}

Module::~Module() = default;

aErr Module::connect(linkType type, uint32_t serialNumber)
{
    if (serialNumber == 0) return aErrParam;
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber)
{
    if (!m_link) return aErrInitialization;
    const aErr e = m_link->discoverAndConnect(type, serialNumber, m_model);
    if (e != aErrNone) return e;
    return _autoNetwork();
}

aErr Module::connectFromSpec(const linkSpec& spec)
{
    if (!m_link) return aErrInitialization;
    // Checked before the spec is stored, so a live connection keeps the spec it was made with.
    if (m_link->isConnected()) return aErrBusy;
    aErr e = m_link->setLinkSpecifier(spec);
    if (e == aErrNone) e = m_link->connect();
    if (e != aErrNone) return e;
    return _autoNetwork();
}

aErr Module::connectThroughLinkModule(Module* router)
{
    if (!m_link) return aErrInitialization;
    if (m_link->isConnected()) return aErrNone;
    if (!router) return aErrInitialization;
    linkSpec spec;
    aErr e = router->getLinkSpecifier(&spec); // aErrNotReady without a link
    if (e != aErrNone) return e;
    Link* routerLink = router->getLink();
    if (!routerLink) return aErrInitialization;
    NodaraConfig config;
    e = routerLink->getConfig(&config);
    if (e == aErrNone) e = m_link->setConfig(config);
    if (e != aErrNone) return e;
    if (config.enabled) {
        // The router's link is served by a link server: connect as its client.
        spec.type = NODARA;
        spec.ip_address = config.networkInterface;
        spec.ip_port = config.assignedPort;
    }
    e = m_link->setLinkSpecifier(spec);
    if (e == aErrNone) e = m_link->connectThroughLinkModule(routerLink);
    if (e != aErrNone) return e;
    m_networking = false;
    return aErrNone;
}

aErr Module::reconnect()
{
    if (!m_link) return aErrInitialization;
    const aErr e = m_link->connect();
    if (e != aErrNone) return e;
    return _autoNetwork();
}

aErr Module::disconnect()
{
    if (!m_link) return aErrInitialization;
    return m_link->disconnect();
}

bool Module::isConnected() const
{
    return m_link && m_link->isConnected();
}

uint32_t Module::getStatus() const
{
    return m_link ? m_link->getStatus() : uint32_t(kLinkStatusError);
}

aErr Module::getLinkSpecifier(linkSpec* spec) const
{
    if (!m_link) return aErrNotReady;
    return m_link->getLinkSpecifier(spec);
}

aErr Module::getConfig(NodaraConfig* config) const
{
    if (!m_link) return aErrNotReady;
    return m_link->getConfig(config);
}

aErr Module::setConfig(const NodaraConfig& config)
{
    if (!m_link) return aErrNotReady;
    return m_link->setConfig(config);
}

aErr Module::enablePacketLog(const char* path)
{
    if (!m_link) return aErrConfiguration;
    return m_link->enablePacketLog(path);
}

aErr Module::disablePacketLog()
{
    if (!m_link) return aErrConfiguration;
    return m_link->disablePacketLog();
}

// Asks the link for the module address and adopts it. Without networking mode it answers aErrNone
// and m_address stays as it was.
aErr Module::_autoNetwork()
{
    if (!m_networking || !m_link) return aErrNone;
    uint8_t address = 0;
    aErr e = aErrNotReady;
    for (int i = 0; i < kAddressTries; ++i) {
        e = m_link->getModuleAddress(&address);
        // Only aErrNotReady is retried; success or another error ends the loop at once. Four such
        // answers cost four pauses of 5 ms, 20 ms in all, and aErrNotReady is returned.
        if (e != aErrNotReady) break;
        aTime_MSSleep(kAddressRetryMs);
    }
    // An address of 0 is not adopted, yet the result is still aErrNone.
    if (e == aErrNone && address != 0 && address != m_address) m_address = address;
    return e;
}

} // namespace Kestrelon
} // namespace Veltrane
