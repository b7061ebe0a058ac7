// Process-wide debug log. Lines are written to the chosen stream when their package is 0
// or shares a bit with the mask set from the command line (-X). Any thread may log while
// another changes the mask or the streams (the updates of several modules run on threads of
// their own); a line goes whole to the stream that was set when it was written.
#ifndef UPDATER_LOG_H
#define UPDATER_LOG_H

#include <atomic>
#include <cstdio>

// Package bits, as listed by the extended help.
enum LogPackage : unsigned {
    DEBUG_Always = 0x0,
    DEBUG_Updater = 0x1,
    DEBUG_History = 0x2,
    DEBUG_Attributes = 0x4,
    DEBUG_BirdFile = 0x8,
    DEBUG_Network_Legacy = 0x10,
    DEBUG_ServerComm = 0x20,
    DEBUG_Network = 0x100,
    DEBUG_Network_SR = 0x200,
    DEBUG_Network_FIRM = 0x400,
    DEBUG_NXPSerial = 0x1000,
    DEBUG_NXPSerial_E = 0x2000,
    DEBUG_NXPSerial_SR = 0x4000,
    DEBUG_APP = 0x10000,
    DEBUG_iMXSerial = 0x10000000,
};

class Log {
public:
    // Formats into a 2048-byte stack buffer and writes it unchanged (no newline added).
    // Thread-safe in the sense that each line is one fputs on an unbuffered stream.
    static void log(unsigned package, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    static void SetOutput(FILE* stream);
    // A second stream that gets every line too (the -k log file); null for none. Set before
    // any thread logs.
    static void SetCopy(FILE* stream);
    static void ActivatePackage(unsigned bits);
    static void DeactivatePackage(unsigned bits);

    static std::atomic<unsigned> package_bitmask;
    static std::atomic<FILE*> fh;
    static std::atomic<FILE*> copy;
};

#endif
