// Stopping a czmq actor within a bound: the one way the link server's tasks, the client
// stream's monitor and the beacons of networked discovery are ended.
#ifndef KESTRELON2_ZACTORSTOP_H
#define KESTRELON2_ZACTORSTOP_H

#include <czmq.h>

// Sets a receive time-out of waitMs on the actor's pipe, then destroys it and sets *actor to
// NULL. czmq's destroy sends "$TERM" and waits for the actor's last signal, which comes after
// its handler has returned; the time-out bounds that wait, so a handler that does not end
// cannot hold the caller up longer. actor and *actor may be NULL (nothing is done).
// Blocks up to waitMs; any thread but the actor's own.
void zActor_destroyWithin(zactor_t** actor, int waitMs);

#endif
