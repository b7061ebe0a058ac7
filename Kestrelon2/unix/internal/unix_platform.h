// Inside the platform layer: the procedures behind the back-end table (aPlatform.h) that
// live in the layer's own files. Each behaves as its table entry says.
#ifndef KESTRELON2_UNIX_PLATFORM_H
#define KESTRELON2_UNIX_PLATFORM_H

#include "aPlatform.h"

// unix_discovery.cpp
uint8_t aUnix_EnumerateUSBModules(aDiscoveryCallback callback, void* ref);
int aUnix_ListIPv4Interfaces(uint32_t* list, uint32_t max);
// unix_discovery_tcpip.cpp
uint8_t aUnix_EnumerateTCPIPModules(aDiscoveryCallback callback, void* ref,
                                    uint32_t networkInterface);
// unix_streamfile.cpp
aErr aUnix_OpenFileStream(const char* path, bool write, aStreamRef* stream);

#endif
