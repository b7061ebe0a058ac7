// Who owns a socket of this host, from the kernel's socket tables of this network namespace
// (/proc/net/tcp, tcp6, udp, udp6): the link server and loopback discovery serve and trust
// only sockets of the same user (or root). Addresses are IPv4 in network byte order, ports
// in host order. Any thread; each call reads the tables afresh.
#ifndef KESTRELON2_ASOCKETOWNER_H
#define KESTRELON2_ASOCKETOWNER_H

#include <stdbool.h>
#include <stdint.h>

// The user of the TCP socket whose local end is localAddress:localPort and whose peer is
// remoteAddress:remotePort (the connecting side of a connection, seen from the other end).
// uid must not be NULL and is written only on success. False when no such socket is listed.
bool aSocketOwner_TcpConnection(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress,
                                uint16_t remotePort, uint32_t* uid);

// The user of the TCP listeners that would take a connection to address:port (bound to
// that address or to a wildcard). uid must not be NULL and is written only on success.
// False when there is none, or when listeners of different users share the port.
bool aSocketOwner_TcpListener(uint32_t address, uint16_t port, uint32_t* uid);

// The user of the UDP sockets bound to port on address (or on a wildcard or multicast
// address), i.e. those that can have sent a datagram from address:port. uid must not be
// NULL and is written only on success. False when there is none, or several users.
bool aSocketOwner_UdpSender(uint32_t address, uint16_t port, uint32_t* uid);

// True for this process's effective user and for root.
bool aSocketOwner_IsTrusted(uint32_t uid);

// True for an address of 127.0.0.0/8.
bool aSocketOwner_IsLoopback(uint32_t address);

#endif
