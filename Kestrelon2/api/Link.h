// Link: one connection to a module. It keeps the linkSpec that says where the module is,
// creates the engine link from it (aLink.h), and runs the exchanges the object layer needs
// over that link: UEI gets, sets and calls, raw command packets, the module-address query,
// and stream subscriptions with their value cache and callbacks.
//
// Results are aErr codes; nothing throws, and the constructors cannot fail (a Link whose
// private state could not be allocated answers aErrMemory, false or status 8 everywhere).
//
// Threads:
// - Life cycle and configuration (the constructors, setLinkSpecifier, setConfig, connect,
//   discoverAndConnect, connectThroughLinkModule, disconnect, reset, the destructor) from
//   one thread at a time, while no other thread uses the Link.
// - Exchanges (sendPacket, receivePacket, getModuleAddress, sendUEI, receiveUEI,
//   dropMatchingUEIPackets, isLinkStreaming, the store-slot and factory-data calls) from
//   any thread, also at once. They put a request on the engine link and await the first
//   reply that matches it, so two threads exchanging with the same module at once may take
//   each other's replies: give each module one thread at a time, or accept that.
// - The packet log (enablePacketLog, disablePacketLog) from any thread; its pump runs on a
//   thread of its own.
// - Stream calls (registerStreamCallback, enableStream, getStreamValue, getStreamStatus,
//   filterActiveStreamKeys) from any thread, also from inside a stream callback. The
//   stream filter runs on the engine link's reader thread; callbacks run one after another
//   on this Link's callback worker thread, never on the reader. A callback must not destroy
//   its Link.
// - Static functions from any thread.
#ifndef KESTRELON2_API_LINK_H
#define KESTRELON2_API_LINK_H

#include "NodaraConfig.h"
#include "uei.h"

#include "aError.h"
#include "aLink.h"
#include "aPacket.h"
#include "discover.h"
#include "packetfifo.h"

#include <functional>
#include <memory>
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

namespace Veltrane {
namespace Kestrelon {

class Link {
public:
    // Elements of a stream key, by number (getStreamKeyElement).
    enum STREAM_KEY {
        STREAM_KEY_MODULE = 0,   // bits 24-31
        STREAM_KEY_COMMAND = 1,  // bits 16-23
        STREAM_KEY_OPTION = 2,   // bits 8-15
        STREAM_KEY_INDEX = 3,    // bits 0-7
        STREAM_KEY_SUBINDEX = 4, // bits 32-39
    };
    // Kinds of stream packet (data byte 3 of a sample).
    enum STREAM_PACKET {
        STREAM_PACKET_NONE = 0,
        STREAM_PACKET_BYTE = 1,
        STREAM_PACKET_SHORT = 2,
        STREAM_PACKET_INT = 3,
        STREAM_PACKET_BYTES = 4, // a byte array on the stream, never a sample
        STREAM_PACKET_SUBINDEX_BYTE = 5,
        STREAM_PACKET_SUBINDEX_SHORT = 6,
        STREAM_PACKET_SUBINDEX_INT = 7,
    };
    // 0xFF in a key element other than the module matches any value.
    static constexpr uint8_t STREAM_WILDCARD = 0xFF;

    // One cached stream value.
    struct StreamStatusEntry {
        uint64_t key;
        uint32_t value;
    };

    // A stream callback: gets the sample packet (valid during the call only) and the
    // reference given at registration; its result is ignored. Runs on the callback worker.
    typedef std::function<uint8_t(const aPacket* packet, void* reference)> streamCallback;

    // Private state.
    struct impl;

    // --- Life cycle and configuration -------------------------------------------------

    // A link without a spec, named name (at most 1024 characters are kept).
    explicit Link(const std::string& name = "");
    // A link with a copy of spec.
    Link(const linkSpec& spec, const std::string& name);
    // Stops stream delivery and destroys the engine link. Must not run on this Link's
    // callback worker (inside one of its stream callbacks).
    ~Link();

    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The name ("" without private state).
    std::string getName() const;

    // Replaces the stored spec with a copy of spec. aErrBusy while connected; aErrMemory
    // without private state.
    aErr setLinkSpecifier(const linkSpec& spec);
    // Copies the stored spec into *spec (must not be NULL; written only on success).
    // aErrParam: spec NULL; aErrNotFound: no spec stored; aErrMemory: no private state.
    aErr getLinkSpecifier(linkSpec* spec) const;

    // Copies the networking configuration into *config (written only on success).
    // aErrParam: config NULL; aErrMemory: no private state.
    aErr getConfig(NodaraConfig* config) const;
    // Replaces the networking configuration. aErrMode while connected.
    aErr setConfig(const NodaraConfig& config);

    // Creates the engine link from the stored spec and waits (2 s) for it to run.
    // aErrConnection: an engine link exists already, or none could be made (with
    // networking enabled, also when the link server could not start); for a direct link
    // (USB, TCP/IP, serial) three reasons are told apart instead: aErrPermission (the device
    // or port may not be opened), aErrBusy (another program holds it), aErrTimeout (it opened
    // but the module never completed the link's start-up exchange);
    // aErrConfiguration: no spec stored, or a networked spec while networking is off;
    // aErrMode: a spec kind that cannot be connected; aErrBusy, aErrConnection,
    // aErrDuplicate: the link did not come up (waitForLink).
    aErr connect();

    // Finds the module (by serialNumber, or with 0 the first of model, any model for 0) on
    // links of type, stores its spec and connects; when that fails with aErrNotFound,
    // aErrInitialization, aErrConnection, aErrPermission, aErrBusy or aErrTimeout and
    // fallback is on, tries once more with the other
    // kind (NODARA for USB and TCPIP, USB for networked kinds) and returns that result.
    // Blocks for as long as discovery takes (TCP/IP: up to 10 s).
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);

    // Shares other's engine link (other may be NULL): stores nothing new, the stored spec
    // must describe other's connection. aErrInitialization: other NULL or without an engine
    // link; aErrConnection: this link has an engine link already; else as connect().
    aErr connectThroughLinkModule(const Link* other);

    // True when the engine link exists and runs in step.
    bool isConnected() const;
    // The engine link's status (aLinkStatus), or kLinkStatusError (8) without one.
    uint32_t getStatus() const;
    // Stops stream delivery and destroys the engine link; keeps the spec and configuration.
    // Always aErrNone.
    aErr disconnect();
    // Asks the engine to recreate the transport and restart the link, then puts the stream
    // filter back (the engine's reset removes it). aErrNone, also when the reset fails (the
    // status then tells).
    aErr reset();
    // Pooled writes on or off. aErrConnection: no engine link; else the engine's result.
    aErr enablePooledPackets(bool enable);

    // Polls the engine status every 10 ms, at most tries times, until it runs: aErrNone;
    // aErrConnection when it does not come, or for status NoStream, IOError or Error (and
    // without an engine link); aErrBusy while stopping; aErrDuplicate for another value.
    aErr waitForLink(uint32_t tries);

    // --- Module address and raw packets -----------------------------------------------

    // Asks the module for its address (the sync query) and writes it to *address (must
    // not be NULL; set to 0 on entry). aErrParam: address NULL; aErrNotReady: not connected
    // or no answer within 1000 ms.
    aErr getModuleAddress(uint8_t* address);

    // Sends command followed by length bytes of data (may be NULL only for length 0) to
    // module. aErrConnection: not connected; aErrParam: length above 27 or data NULL;
    // aErrPacket: module 0 or odd; aErrResource: no memory for the packet; else the engine's
    // result.
    aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);

    // Awaits (1000 ms) the first received packet whose first *length data bytes equal match
    // (the address is not compared). On entry *length (must not be NULL) is the match length
    // (0 to 28; match may be NULL only for 0); on success it becomes the packet's data length
    // and buffer (must not be NULL, at least 28 bytes) receives the packet's data. Shorter
    // packets never match. aErrConnection: not connected; aErrPacket: module 0 or odd;
    // aErrParam: NULL pointers or a match length above 28; aErrTimeout: none came.
    aErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* buffer);

    // Removes, without waiting, every received packet whose first length data bytes equal
    // match (0 to 28 bytes; match may be NULL only for 0), so that a late reply of an
    // earlier exchange cannot answer the next one. aErrConnection: not connected;
    // aErrParam: a NULL match or a length above 28.
    // *dropped (may be NULL) receives how many were removed.
    aErr dropMatchingPackets(const uint8_t* match, uint8_t length, size_t* dropped = nullptr);

    // Awaits (1000 ms) the first received packet whose data begin with the matchLength bytes
    // of match and are exactly replyLength bytes long; buffer (at least 28 bytes) receives
    // its data. Packets of another length stay queued. Errors as receivePacket.
    aErr receivePacketOfLength(uint8_t module, const uint8_t* match, uint8_t matchLength,
                               uint8_t replyLength, uint8_t* buffer);

    // --- UEI --------------------------------------------------------------------------

    // Sends the request of u: one packet for types none, byte, short and int; the chunks
    // of u.bytesVal for ueiTypeBytes, back to back. The option and specifier bytes go out as
    // they are. aErrConnection: not connected; aErrPacket: module 0 or odd; aErrParam: an
    // unknown type, or a byte array with a NULL buffer and a non-zero length; aErrResource:
    // a packet could not be made; else the first engine error.
    aErr sendUEI(const uei& u);
    // The same for one sub-indexed request packet (types none, byte, short, int only; else
    // aErrParam).
    aErr sendUEI(const uei& u, uint8_t subindex);

    // Awaits the reply from module with command, exactly the option byte option and the
    // index specifier & 0x1F; u (must not be NULL) receives them first, then the reply
    // (ueiAcceptReply). Waits 1000 ms, 4000 ms when u is a byte array of more than 1000
    // bytes (its type and length on entry). An error reply is aErrNone too: its code is in
    // the reply (ueiReplyError). aErrConnection: not connected; aErrPacket: module 0 or odd;
    // aErrParam: u NULL; aErrTimeout: no reply.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* u);
    // The same with another filter (must not be NULL), which is given u as its reference
    // and fills it.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* u,
                    aPacketFilter filter);

    // Removes every received packet that the reply filter matches for these fields,
    // without waiting. Same checks as receiveUEI.
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier);

    // --- Store slots, factory data and the packet log -----------------------------------
    //
    // Exchanges like those above (any thread; each reply awaited 1000 ms, a slot open
    // 3000 ms). Each checks its pointers (aErrParam), then aErrConnection when not
    // connected, then aErrPacket for module 0 or odd, before anything is sent. A reply with
    // the error flag gives the module's code (aErrUnknown when it carries none or 0).

    // Store slots (cmdSLOT): numbered byte slots (at most 65535 bytes) of a module's
    // stores. The capacity or the current size of one slot into *capacity / *size (must not
    // be NULL; set to 0 on entry). aErrTimeout: no reply; aErrUnknown: a reply of another
    // length.
    aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);
    aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
    // Writes length bytes of data (must not be NULL) into the slot: opens it for writing
    // (aErrMedia: no handle came), writes chunks of 25 bytes, each acknowledged with its
    // 8-bit sum (aErrIO: another sum; aErrTimeout: no acknowledgement), and closes it
    // whatever happened. The first error wins, else the close's result.
    aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                       size_t length);
    // Reads the slot into buffer (must not be NULL), never more than bufferLength bytes;
    // *unloaded (must not be NULL; set to 0 on entry) receives the count on aErrNone and
    // aErrOverrun. Asks the slot's size, opens it for reading (aErrMedia: no handle came),
    // reads chunks until min(size, bufferLength) bytes are copied (aErrUnknown: a chunk
    // without data; aErrTimeout: none came) and closes it whatever happened. The first error
    // wins, else the close's result; aErrOverrun when that succeeded but the slot holds
    // more than bufferLength bytes (buffer then holds its first bufferLength).
    aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                         size_t bufferLength, size_t* unloaded);

    // Factory data (cmdFACTORY) of block 0 to 15 (aErrParam above). Reads the block into
    // buffer (must not be NULL): *received (must not be NULL; set to 0 on entry) receives
    // its size on success. aErrOverrun: the block holds more than bufferLength bytes (a
    // buffer of exactly its size is enough); aErrTimeout: a reply did not come.
    aErr getFactoryData(uint8_t module, uint8_t block, uint8_t* buffer, size_t bufferLength,
                        size_t* received);
    // Writes length bytes of data (may be NULL only for length 0; at most 65535, else
    // aErrParam) as the block's content. aErrSize: a chunk's acknowledgement of another
    // length; aErrTimeout: a reply did not come.
    aErr setFactoryData(uint8_t module, uint8_t block, const uint8_t* data, size_t length);

    // The packet log: the engine link records what it sends and receives, and a log pump
    // thread appends each record as a text line to the file at path (must not be NULL: else
    // aErrParam). The pump and its file are made by the first enable for an engine link and
    // kept until the Link goes or reconnects, so a later enable appends to the same file
    // whatever its path. Writes the text record "START". aErrConfiguration: no engine link;
    // aErrIO: the file cannot be opened; aErrResource: the pump or the engine's log could
    // not be made. Any thread; one packet-log call at a time runs.
    aErr enablePacketLog(const char* path);
    // Stops recording and the pump (joined), then writes the records the pump had not
    // reached yet. aErrConfiguration: no engine link; aErrNone also when the log was off.
    // Disconnecting (and destroying the Link) stops the log the same way.
    aErr disablePacketLog();

    // --- Streams ----------------------------------------------------------------------

    // Subscribes (enable) to samples of option of entity (command, index) of module, 0xFF
    // in command, option or index meaning any; callback (may be empty) is run for each
    // sample with reference (may be NULL, passed on unread); a second registration of the
    // same key replaces callback and reference. Disabling removes the subscriptions and
    // cached values matching the arguments (0xFF = any). The module is told either way
    // (cmdSTREAM option 1 or 2) and its acknowledgement awaited; on an error the entries
    // matching the arguments are removed again. Several Links sharing one engine link each
    // see every sample. aErrParam: module 0xFF or odd; aErrConnection: no engine link;
    // aErrMemory: no private state; aErrResource: the callback worker could not start;
    // else the exchange's error or the module's code.
    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                bool enable, streamCallback callback, void* reference);
    // registerStreamCallback without callback and reference.
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    // Asks the module whether it streams; *state (must not be NULL; set to 0 on entry)
    // receives its answer. Exchange errors, the module's code, or aErrPacket for a reply
    // without a byte value.
    aErr isLinkStreaming(uint8_t module, uint8_t* state);
    // The cached value of the exact key in *value (must not be NULL; written when found):
    // aErrNone when a sample came since the last read, aErrStreamStale when not;
    // aErrNotFound: no cached value; aErrParam: value NULL.
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        uint8_t subindex, uint32_t* value);
    // Writes up to count cached values matching the arguments (0xFF = any) into entries
    // (must not be NULL); *filled (must not be NULL; set to 0 on entry) counts them.
    // aErrConnection: not connected; aErrParam: NULL pointers or count 0; aErrSize: more
    // values than count (the first count are written).
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                         uint8_t subindex, StreamStatusEntry* entries, size_t count,
                         size_t* filled);
    // Keys of the stream table whose elements equal the arguments (0xFF = any). lock false
    // is only for a caller that holds the table lock already (this Link's own stream
    // filter); everyone else passes true.
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                 uint8_t index, uint8_t subindex, bool lock);

    // Stream keys and samples (plain functions of their arguments; pointers may be NULL
    // where not said otherwise).
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    // One element of key (STREAM_KEY); 0 for another element number.
    static uint8_t getStreamKeyElement(uint64_t key, int element);
    // The high and low 32 bits of timestamp; NULL outputs are skipped.
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);
    // More than 4 data bytes, a UEI command, an option byte below 64 and index bit 6.
    static bool isStreamPacket(const aPacket* packet);
    // A stream packet of a sample kind with the length that kind fixes and a last byte 0.
    static bool isStreamSample(const aPacket* packet);
    // The kind of a stream packet into *kind (may be NULL; set to NONE on entry): BYTES when
    // its last data byte is not 0, else data byte 3 when it is 1 to 7. False for a packet
    // that is not a stream packet or has no valid kind.
    static bool getStreamPacketType(const aPacket* packet, STREAM_PACKET* kind);
    // True for the sub-indexed kinds (5 to 7).
    static bool isSubindexType(STREAM_PACKET kind);
    // Decodes a sample: timestamp (high word * 2^32 + low word), value widened to 32 bits,
    // sub-index (0 for kinds 1 to 3); outputs may be NULL and are written on success only.
    // aErrPacket: not a stream packet, or not a valid sample; aErrSize: a byte-array
    // stream packet; aErrUnknown: kind 0.
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                                uint8_t* subindex);

private:
    aErr connectHelper();
    aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
    aErr installStreamFilter(bool enable);

    std::unique_ptr<impl> m_impl;
};

} // namespace Kestrelon
} // namespace Veltrane

#endif
