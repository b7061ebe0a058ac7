// How tests and benchmarks connect the object API to a module on loopback: networking off and
// no fallback (as the update engine connects), and a TCP/IP spec for 127.0.0.1:port.
#ifndef TESTS_SUPPORT_LOCALLINK_H
#define TESTS_SUPPORT_LOCALLINK_H

#include "NodaraConfig.h"
#include "discover.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace testsupport {

inline Veltrane::Kestrelon::NodaraConfig localConfig()
{
    Veltrane::Kestrelon::NodaraConfig config;
    config.enabled = false;
    config.fallback = false;
    return config;
}

inline linkSpec loopbackSpec(uint32_t serialNumber, uint8_t module, uint16_t port)
{
    linkSpec s{};
    s.type = TCPIP;
    s.serial_num = serialNumber;
    s.module = module;
    s.ip_address = htonl(INADDR_LOOPBACK);
    s.ip_port = port;
    return s;
}

} // namespace testsupport

#endif
