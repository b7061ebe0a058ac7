// Passing interrupts on past czmq. czmq catches SIGINT and SIGTERM itself and only notes
// them (zsys_interrupted), so a program whose own handling of Ctrl-C matters would never
// see one that came while czmq held the handler. Every ZeroMQ task of the library calls
// zSysInterruptHandler_process after each wait.
#ifndef KESTRELON2_ZSYSINTERRUPTHANDLER_H
#define KESTRELON2_ZSYSINTERRUPTHANDLER_H

// When czmq has seen an interrupt: the first call (process-wide, once) puts the program's
// own handlers back, raises SIGINT so that they run (the default ends the process), and
// installs czmq's handler again. Otherwise does nothing. Any thread.
void zSysInterruptHandler_process(void);

#endif
