// A UDP multicast socket, either a sender to a group or a receiver of it, as used by both ends
// of the loopback discovery exchange. Receivers bind without address reuse, so creating one
// fails while another socket holds its port: that is how a free port is told from a taken one.
// Both kinds stay on their interface: a receiver binds the group (not every address), takes
// only the groups it joined (IP_MULTICAST_ALL off) and, on loopback, only datagrams whose
// source is a loopback address; a sender binds the interface address.
#ifndef KESTRELON2_AMULTICAST_H
#define KESTRELON2_AMULTICAST_H

#include <stddef.h>
#include <stdint.h>

typedef struct aMulticast aMulticast;

#define aMULTICAST_NULL_HANDLE -2 // Send, Receive, Destroy: NULL or invalid handle
#define aMULTICAST_WRONG_KIND -3  // Send on a receiver, Receive on a sender
#define aMULTICAST_RECEIVE_MS 1000

// Opens a socket for groupAddress (IPv4, network byte order) on interfaceAddress (IPv4,
// network byte order; 0 is taken as 127.0.0.1) and port. A receiver binds the group address
// with port (no address reuse), joins the group on the interface and takes no other group's
// datagrams; a sender binds the interface address and sends to the group and port out of
// it. Both have a multicast time-to-live of 1, loop-back on and a receive time-out of
// aMULTICAST_RECEIVE_MS. NULL when any step fails (a receiver's port already taken among
// them). Free with aMulticast_Destroy.
aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                              bool isSender);

// Sends length bytes of data (must not be NULL unless length is 0) as one datagram to the
// group. Returns the bytes sent; -1 on a socket error; aMULTICAST_NULL_HANDLE for a NULL or
// invalid handle; aMULTICAST_WRONG_KIND on a receiver.
int aMulticast_Send(aMulticast* handle, const void* data, size_t length);

// Waits for one datagram (at most about aMULTICAST_RECEIVE_MS, a little longer when a signal
// interrupts the wait) and copies at most size bytes of it into buffer (must not be NULL;
// the rest of a longer datagram is dropped). On a loopback receiver, datagrams from any
// other source are dropped unread and the wait goes on. Returns the bytes copied; -1 on
// time-out or error; aMULTICAST_NULL_HANDLE for a NULL or invalid handle;
// aMULTICAST_WRONG_KIND on a sender.
int aMulticast_Receive(aMulticast* handle, void* buffer, size_t size);

// As aMulticast_Receive, and writes the datagram's source (IPv4, network byte order; port
// in host order) to *address and *port (each may be NULL; written only on success).
int aMulticast_ReceiveFrom(aMulticast* handle, void* buffer, size_t size, uint32_t* address,
                           uint16_t* port);

// The socket's descriptor, for waiting on it together with other sources (poll); -1 for a
// NULL or invalid handle. The handle keeps owning it.
int aMulticast_Descriptor(const aMulticast* handle);

// Closes the socket, frees the handle and sets *handle to NULL. Returns 0;
// aMULTICAST_NULL_HANDLE when handle or *handle is NULL or invalid (nothing is freed).
int aMulticast_Destroy(aMulticast** handle);

#endif
