// Module: one module on a module bus. It owns a Link, knows the module's bus address (and,
// for discovery by model, the wanted model), connects by serial number, from a discovered
// linkSpec or through a router module, and asks the module the cmdINFO questions. After a
// direct connection it learns the module's real bus address itself (_autoNetwork).
//
// Results are aErr codes; nothing throws, the constructors cannot fail. When the Link
// could not be allocated the module has none, and the calls answer as documented for "no
// link".
//
// Threads: a Module is used from one thread at a time; it adds no locking to that of its
// Link (see Link.h, also for what concurrent exchanges with one module mean).
#ifndef KESTRELON2_API_MODULE_H
#define KESTRELON2_API_MODULE_H

#include "Link.h"

#include <memory>
#include <stddef.h>
#include <stdint.h>

namespace Veltrane {
namespace Kestrelon {

class Module {
public:
    // Networking mode on: a direct connection learns the module's address.
    Module(uint8_t address, uint8_t model = 0);
    Module(uint8_t address, bool networkingMode, uint8_t model);
    // Destroys the owned Link (which disconnects).
    virtual ~Module();

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // By serial number on links of type (discovery, fallback, connection), then
    // _autoNetwork. aErrParam: serialNumber 0, without discovery; else discoverAndConnect.
    aErr connect(linkType type, uint32_t serialNumber);
    // The Link's discoverAndConnect with this module's model, then _autoNetwork (whose
    // aErrNotReady becomes the result although the link stays connected).
    // aErrInitialization: no link.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber);
    // Stores spec on the link and connects, then _autoNetwork. aErrInitialization: no
    // link; aErrBusy: already connected; else the Link's errors.
    aErr connectFromSpec(const linkSpec& spec);
    // Connects this module, which sits on router's bus, through router's link (router may
    // be NULL: aErrInitialization). Already connected: aErrNone, nothing else happens.
    // The router's spec and configuration are copied; with the router's networking on the
    // copy becomes a networked spec for the router's link server. Afterwards networking
    // mode is off and the address given stays the module's. aErrInitialization: no own
    // link, or the router's link is not connected; aErrNotReady: the router has no Link
    // object; aErrNotFound: the router's link has no spec; else the Link's errors.
    aErr connectThroughLinkModule(Module* router);
    // Connects again with the stored spec, then _autoNetwork. aErrInitialization: no link.
    aErr reconnect();
    // Disconnects the link (the spec stays for reconnect). aErrInitialization: no link.
    aErr disconnect();

    bool isConnected() const;
    // The link's status; kLinkStatusError (8) without a link.
    uint32_t getStatus() const;

    uint8_t getModuleAddress() const { return m_address; }
    void setModuleAddress(uint8_t address) { m_address = address; }
    void setNetworkingMode(bool on) { m_networking = on; }
    // The owned Link, borrowed (may be NULL when it could not be allocated).
    Link* getLink() { return m_link.get(); }
    const Link* getLink() const { return m_link.get(); }

    // The link's spec into *spec (must not be NULL). aErrNotReady: no link; else the
    // Link's answer (aErrNotFound: none stored).
    aErr getLinkSpecifier(linkSpec* spec) const;
    // aErrNotReady: no link; aErrParam: config NULL; written only on success.
    aErr getConfig(NodaraConfig* config) const;
    // aErrNotReady: no link; aErrMode: connected.
    aErr setConfig(const NodaraConfig& config);

    // --- cmdINFO queries (1000 ms per reply) ------------------------------------------

    // The firmware build number into *build (must not be NULL; written on success).
    // aErrParam: build NULL; aErrInitialization: no link; aErrConnection: not connected;
    // aErrTimeout: no reply; aErrSize: a reply of other than 6 data bytes.
    aErr getBuild(uint32_t* build);
    // Whether the module has the UEI (command, option, index) for flags (0, 0x40 get or
    // 0x80 set): aErrNone when it has; else the module's code (aErrUnknown for a reply
    // that does not repeat the question, or code 0 with another length). aErrParam: other
    // flags; aErrConnection: not connected; aErrTimeout: no reply.
    aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    // Number of entities of a class / of a sub-class, and an entity group, into the output
    // (must not be NULL; set to 0 on entry). aErrParam: output NULL; aErrConnection: not
    // connected; aErrTimeout: no reply; aErrUnknown: a reply not matching field by field.
    aErr classQuantity(uint8_t entityClass, uint8_t* quantity);
    aErr subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* quantity);
    aErr entityGroup(uint8_t entityClass, uint8_t subClass, uint8_t* group);

    // Echo test: sends cmdDEBUG with length bytes of data (may be NULL only for 0) and
    // expects them back. aErrConnection: not connected; aErrParam: length above 27 or data
    // NULL; aErrTimeout: no reply; aErrIO: the reply differs.
    aErr debug(const uint8_t* data, size_t length);

    // The link's packet log (Link::enablePacketLog / disablePacketLog); aErrConfiguration
    // without a link.
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

private:
    aErr _autoNetwork();
    // The info query: sends request (at most 27 bytes after cmdINFO) and awaits the first
    // reply starting with the first matchLength bytes of cmdINFO + request.
    // A sub-class question (quantity or group) of the information queries; *answer must not
    // be NULL.
    aErr subClassQuery(uint8_t question, uint8_t entityClass, uint8_t subClass, uint8_t* answer);
    aErr infoExchange(const uint8_t* request, uint8_t length, uint8_t matchLength, uint8_t* reply,
                      uint8_t* replyLength);

    std::unique_ptr<Link> m_link;
    uint8_t m_address;
    bool m_networking;
    uint8_t m_model;
};

} // namespace Kestrelon
} // namespace Veltrane

#endif
