// Stream filters of several Links on one engine link. The engine runs one packet filter per
// engine link, but Links that share an engine link (a module behind a router, a second
// Link connected through another) each keep their own stream table. This registry installs
// one dispatching filter per engine link and offers every received packet to each Link
// registered on it; a packet is consumed when any of them takes it.
//
// Threads: any thread may register and unregister; the dispatcher runs on the engine's
// reader thread. Handlers run with the registry lock held and must not call these
// functions.
#ifndef KESTRELON2_API_STREAMDISPATCH_H
#define KESTRELON2_API_STREAMDISPATCH_H

#include "aError.h"
#include "aLink.h"
#include "aPacket.h"

namespace Veltrane {
namespace Kestrelon {

// Takes a packet for owner; true when it is consumed.
typedef bool (*StreamHandler)(const aPacket* packet, void* owner);

// Adds owner's handler on link (once per owner) and makes sure the dispatcher is the
// link's filter. aErrParam: link 0, handler or owner NULL; aErrMemory; else the engine's
// result (the registration is then undone).
aErr streamDispatchAdd(aLinkRef link, StreamHandler handler, void* owner);

// Removes owner from link; removes the dispatcher when nobody is left. When this returns,
// no call of owner's handler is running or will start.
void streamDispatchRemove(aLinkRef link, void* owner);

// Puts the dispatcher back on link when anyone is registered there (after the engine's
// reset, which removes the filter). aErrNone also when nobody is registered.
aErr streamDispatchReinstall(aLinkRef link);

} // namespace Kestrelon
} // namespace Veltrane

#endif
