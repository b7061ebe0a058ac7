// Passes an interrupt that czmq caught on to the program's own handler, once.
#include "zSysInterruptHandler.h"

#include <czmq.h>

#include <signal.h>

#include <mutex>

namespace {

std::mutex _sigint_mutex;
bool _sigint_latch = false; // guarded by _sigint_mutex

} // namespace

void zSysInterruptHandler_process(void)
{
    if (!zsys_interrupted) return;
    std::lock_guard<std::mutex> guard(_sigint_mutex);
    if (_sigint_latch) return;
    _sigint_latch = true;
    struct sigaction czmq = {};
    sigaction(SIGINT, nullptr, &czmq);
    zsys_handler_reset(); // the handlers czmq found when it installed its own
    raise(SIGINT);        // runs the program's handler before returning
    if (!(czmq.sa_flags & SA_SIGINFO) && czmq.sa_handler != SIG_DFL && czmq.sa_handler != SIG_IGN)
        zsys_handler_set(czmq.sa_handler);
}
