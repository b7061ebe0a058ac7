// Networking settings of a Link: whether a direct link is shared through a link server and
// networked specs may connect as clients, whether a failed connect retries with the other
// kind of link, and where the link server serves.
#ifndef KESTRELON2_API_NODARACONFIG_H
#define KESTRELON2_API_NODARACONFIG_H

#include <arpa/inet.h>
#include <stdint.h>

namespace Veltrane {
namespace Kestrelon {

struct NodaraConfig {
    // Networked kinds may be used: a direct link is shared through a link server, and
    // networked specs connect as clients.
    bool enabled = true;
    // A failed connect retries once with the other kind of link.
    bool fallback = true;
    // The link server serves this host only.
    bool localOnly = true;
    // TCP port of the link server; written back when the server starts.
    uint16_t assignedPort = 0;
    // Interface of the link server and of networked discovery (IPv4, network byte order);
    // written back when the server starts.
    uint32_t networkInterface = htonl(INADDR_LOOPBACK);
};

} // namespace Kestrelon
} // namespace Veltrane

#endif
