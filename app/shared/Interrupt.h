// The run's interruption request: set by the front end's SIGINT/SIGTERM handler, read by the
// engine at its safe points (between phases, between blocks of a transfer), which then end
// their step with aErrCancel. Lock-free: the setter may run in a signal handler.
#ifndef UPDATER_INTERRUPT_H
#define UPDATER_INTERRUPT_H

// Asks the running work to stop at its next safe point. Async-signal-safe.
void RequestInterrupt();
// True once an interruption was asked for. Any thread.
bool InterruptRequested();
// Forgets a request (for tests that run several flows in one process).
void ClearInterrupt();

#endif
