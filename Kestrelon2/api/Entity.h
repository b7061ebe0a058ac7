// EntityClass: one addressable function of a module, an entity class (the command byte of
// its packets) and an index. It turns typed calls into UEI transactions over the module's
// Link, answers gets of streamed options from the stream cache, carries byte arrays both
// ways, and offers the entity store operations and stream subscriptions of the entity.
//
// Results are aErr codes; nothing throws. An entity without a module, or whose module has
// no Link, answers aErrResource to every exchange. Options are 6-bit option codes.
//
// Threads: an entity adds no locking; it is used from one thread at a time, like its
// Module, and entities of one module share its Link (see Link.h for what concurrent
// exchanges with one module mean). The module must outlive the entity's use.
#ifndef KESTRELON2_API_ENTITY_H
#define KESTRELON2_API_ENTITY_H

#include "Link.h"
#include "Module.h"

#include <memory>
#include <stddef.h>
#include <stdint.h>

namespace Veltrane {
namespace Kestrelon {

class EntityClass {
public:
    EntityClass();
    virtual ~EntityClass();

    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    // Binds the entity to module (borrowed; may be NULL, which unbinds it), command and
    // index.
    void init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;

    // Raw packets through the module's Link with the module's address (Link::sendPacket
    // and Link::receivePacket).
    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer);

    // A get of option into *u (must not be NULL). A byte-typed u asks by sub-index (its
    // byteVal). A streamed option is answered from the cache: aErrNone for a new value,
    // aErrStreamStale for one already read (u then holds it as ueiTypeInt). Otherwise the
    // module is asked and u receives the reply's value and type (ueiTypeNone for a reply
    // without one). aErrParam: u NULL; aErrTimeout: no reply; the module's code for an
    // error reply; Link errors.
    aErr getUEI(uint8_t option, uei* u);
    // A set of option with u's value (none, byte, short, int or a byte array), awaiting the
    // acknowledgement (4000 ms for an array of more than 1000 bytes, else 1000 ms). The
    // sub-index form sends the sub-index before the value. aErrParam: u NULL; the module's
    // code for an error acknowledgement; aErrTimeout; Link errors.
    aErr setUEI(uint8_t option, uei* u);
    aErr setUEI(uint8_t option, uint8_t subindex, uei* u);
    // A set without a value.
    aErr callUEI(uint8_t option);
    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
    // Sends length bytes of data (may be NULL only for 0) as a byte array.
    aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);

    // Typed gets; *value (must not be NULL: aErrParam) is written when the result is
    // aErrNone or aErrStreamStale. A reply of another width is aErrPacket.
    aErr getUEI8(uint8_t option, uint8_t* value);
    aErr getUEI16(uint8_t option, uint16_t* value);
    aErr getUEI32(uint8_t option, uint32_t* value);
    aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);

    // Receives the byte array of option into buffer (length bytes; must not be NULL);
    // *received (must not be NULL; set to 0 on entry) counts the bytes kept. Chunks of an
    // earlier transfer of the option still queued are dropped first, and the chunks of this
    // transfer are read to its end also after a failure, so none is left for the next.
    // aErrParam: NULL pointers or length 0; aErrMemory: a chunk did not fit (it and the
    // rest are not kept); aErrTimeout: a chunk did not come; the module's code.
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t length, size_t* received);
    // Turns a byte count into a count of unitSize units. aErrParam: count NULL or unitSize
    // 0; aErrMemory: not a multiple of unitSize (count unchanged).
    static aErr getUEIBytesCheck(size_t* count, size_t unitSize);

    // Waits for a value report of option without asking: timeoutMs (0: the reply time-out
    // of 1000 ms). aErrParam: value NULL; aErrTimeout; the module's code; aErrPacket: a
    // report without a 32-bit value.
    aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t timeoutMs);
    // Drops every queued reply of option for this entity.
    aErr drainUEI(uint8_t option);

    // Entity store: saves to, resets to factory defaults, loads from the module's store.
    aErr saveEntityToStore();
    aErr resetEntityToFactoryDefaults();
    aErr loadEntityFromStore();

    // Streaming of this entity (Link::enableStream / registerStreamCallback /
    // getStreamStatus with this entity's module, command and index).
    aErr setStreamEnabled(bool enable);
    aErr registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback,
                                void* reference);
    aErr getStreamStatus(Link::StreamStatusEntry* entries, size_t count, size_t* filled);

    // Private state.
    struct impl;

protected:
    // getUEIBytes that keeps the bytes that fit when the array is longer than the buffer
    // (aErrNone, *received = length) instead of failing.
    aErr getUEIBytesTruncated(uint8_t option, uint8_t* buffer, size_t length, size_t* received);

private:
    // The module's Link, or NULL (then every exchange answers aErrResource).
    Link* link() const;
    uint8_t moduleAddress() const;
    aErr getValue(uint8_t option, bool bySubindex, uint8_t subindex, ueiType width,
                  uint32_t* value);
    aErr setValue(uint8_t option, bool bySubindex, uint8_t subindex, ueiType width, uint32_t value);
    aErr receiveBytes(uint8_t option, uint8_t* buffer, size_t length, size_t* received,
                      bool truncate);
    aErr storeOperation(uint8_t option);

    std::unique_ptr<impl> m_impl;
};

} // namespace Kestrelon
} // namespace Veltrane

#endif
