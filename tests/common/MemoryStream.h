// An in-memory transport for stream tests: get takes bytes queued with feed() and answers
// aErrNotReady (or aErrEOF once ended) when none are left; put and write record what was
// sent and count the calls.
#ifndef TESTS_MEMORYSTREAM_H
#define TESTS_MEMORYSTREAM_H

#include "aStream.h"

#include <deque>
#include <vector>

struct MemoryTransport {
    std::deque<uint8_t> input;
    bool ended = false;
    std::vector<uint8_t> output;
    std::vector<size_t> writes; // length of each write call
    int puts = 0;
    bool deleted = false;

    void feed(const std::vector<uint8_t>& bytes)
    {
        input.insert(input.end(), bytes.begin(), bytes.end());
    }

    static aErr get(uint8_t* byte, void* ref)
    {
        auto* t = static_cast<MemoryTransport*>(ref);
        if (t->input.empty()) return t->ended ? aErrEOF : aErrNotReady;
        *byte = t->input.front();
        t->input.pop_front();
        return aErrNone;
    }
    static aErr put(const uint8_t* byte, void* ref)
    {
        auto* t = static_cast<MemoryTransport*>(ref);
        t->output.push_back(*byte);
        ++t->puts;
        return aErrNone;
    }
    static aErr write(const uint8_t* data, size_t length, void* ref)
    {
        auto* t = static_cast<MemoryTransport*>(ref);
        t->output.insert(t->output.end(), data, data + length);
        t->writes.push_back(length);
        return aErrNone;
    }
    static aErr del(void* ref)
    {
        static_cast<MemoryTransport*>(ref)->deleted = true;
        return aErrNone;
    }
    aStreamRef makeStream() { return aStream_Create(get, put, write, del, this); }
};

#endif
