// A UDP multicast socket, either a sender to a group or a receiver of it, as used by both ends
// of the loopback discovery exchange. Receivers bind without address reuse, so creating one
// fails while another socket holds its port: that is how a free port is told from a taken one.
#ifndef KESTRELON2_AMULTICAST_H
#define KESTRELON2_AMULTICAST_H

#include <stddef.h>
#include <stdint.h>

typedef struct aMulticast aMulticast;

#define aMULTICAST_NULL_HANDLE -2 // Send, Receive, Destroy: NULL or invalid handle
#define aMULTICAST_WRONG_KIND -3  // Send on a receiver, Receive on a sender
#define aMULTICAST_RECEIVE_MS 1000

// Opens a socket for groupAddress (IPv4, network byte order) on interfaceAddress (IPv4,
// network byte order; 0 is taken as 127.0.0.1) and port. A receiver binds the wildcard
// address with port (no address reuse) and joins the group on the interface; a sender sends
// to the group and port out of the interface. Both have a multicast time-to-live of 1,
// loop-back on and a receive time-out of aMULTICAST_RECEIVE_MS. NULL when any step fails (a
// receiver's port already taken among them). Free with aMulticast_Destroy.
aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                              bool isSender);

// Sends length bytes of data (must not be NULL unless length is 0) as one datagram to the
// group. Returns the bytes sent; -1 on a socket error; aMULTICAST_NULL_HANDLE for a NULL or
// invalid handle; aMULTICAST_WRONG_KIND on a receiver.
int aMulticast_Send(aMulticast* handle, const void* data, size_t length);

// Waits for one datagram (at most about aMULTICAST_RECEIVE_MS, a little longer when a signal
// interrupts the wait) and copies at most size bytes of it into buffer (must not be NULL;
// the rest of a longer datagram is dropped). Returns the bytes copied; -1 on time-out or
// error; aMULTICAST_NULL_HANDLE for a NULL or invalid handle; aMULTICAST_WRONG_KIND on a
// sender.
int aMulticast_Receive(aMulticast* handle, void* buffer, size_t size);

// The socket's descriptor, for waiting on it together with other sources (poll); -1 for a
// NULL or invalid handle. The handle keeps owning it.
int aMulticast_Descriptor(const aMulticast* handle);

// Closes the socket, frees the handle and sets *handle to NULL. Returns 0;
// aMULTICAST_NULL_HANDLE when handle or *handle is NULL or invalid (nothing is freed).
int aMulticast_Destroy(aMulticast** handle);

#endif
