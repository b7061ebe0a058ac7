// Finding a device again after it restarted or re-enumerated (into its loader, out of it, or
// as the i.MX live loader), and connecting to it. Every way back goes through one look:
// a single enumeration, then connectFromSpec on the match. Devices that answer with the
// loaders' shared serial number cannot be told apart, so several of them are refused.
#ifndef UPDATER_RECONNECT_H
#define UPDATER_RECONNECT_H

#include "EventReporter.h"
#include "aError.h"
#include "discover.h"

#include <cstdint>
#include <initializer_list>

namespace Veltrane {
namespace Kestrelon {
class Module;
}
} // namespace Veltrane

// How many devices on USB answer with the loader serial number.
int countLoaderDevices();

// One enumeration of links of type; connects module (which must not be connected) to the
// device answering with the first of serialNumbers that answers. When the loader serial
// number is among them on USB and more than one device answers with it: aErrDuplicate,
// nothing connected. *loaders (may be NULL) gets how many answered with that number.
// aErrNotFound when none answers; else connectFromSpec's code.
aErr connectFound(Veltrane::Kestrelon::Module& module, linkType type,
                  std::initializer_list<uint32_t> serialNumbers, int* loaders);

// connectFound up to UpdaterEntity::CONNECT_ATTEMPTS times a second apart; before every third
// attempt when refreshUsb, a fresh USB context when no other link uses it, else the device list
// re-read (Kestrelon_libusb_refresh). Over TCP/IP the address and port module had are tried
// first, and an enumeration only every third attempt. Several loaders answering: says so and
// stops with aErrDuplicate.
aErr reconnectDevice(Veltrane::Kestrelon::Module& module, linkType type,
                     std::initializer_list<uint32_t> serialNumbers, bool refreshUsb,
                     EventReporter& events);

// After the loader was started: the stored spec again (5 attempts), then the loader serial
// number over USB (5 attempts), pauseMs after each failure. aErrDuplicate when several
// loaders answer.
aErr reconnectStartedLoader(Veltrane::Kestrelon::Module& module, uint32_t pauseMs);

#endif
