// Stopping a czmq actor within a bound.
#include "zActorStop.h"

void zActor_destroyWithin(zactor_t** actor, int waitMs)
{
    if (!actor || !*actor) return;
    zsock_set_rcvtimeo(*actor, waitMs);
    zactor_destroy(actor);
}
