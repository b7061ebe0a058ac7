// Shared pieces of the object API's tests: a Module connected to a scripted module over
// TCP with networking off (as the update engine sets it), and a small UEI responder that
// keeps option values and byte arrays the way a module would.
#ifndef TESTS_API_APITESTSUPPORT_H
#define TESTS_API_APITESTSUPPORT_H

#include "ScriptedModule.h"
#include "LocalLink.h"

#include "Await.h"

#include "I2CClass.h"
#include "Module.h"
#include "SystemClass.h"
#include "aUEI.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

namespace apitest {

using namespace Veltrane::Kestrelon;
using testsupport::Bytes;
using testsupport::Packet;
using testsupport::ScriptedModule;

using testsupport::localConfig;

// A serial number no other test's engine link uses (TCP links are shared by serial number).
inline uint32_t nextSerial()
{
    static std::atomic<uint32_t> serial{0x5EED0000};
    return ++serial;
}

// Answers UEI requests like a module: gets from the values set (in the width they were
// set in) or the byte arrays stored, sets are kept and acknowledged; byte-array sets are
// acknowledged after their last chunk. Requests it has nothing for get no answer.
class UeiResponder {
public:
    using Key = std::tuple<uint8_t, uint8_t, uint8_t>; // command, option code, index

    void setValue(uint8_t command, uint8_t option, uint8_t index, ueiType type, uint32_t value)
    {
        std::lock_guard<std::mutex> g(m);
        values[Key(command, option, index)] = {type, value};
    }
    void setBytes(uint8_t command, uint8_t option, uint8_t index, const Bytes& bytes)
    {
        std::lock_guard<std::mutex> g(m);
        arrays[Key(command, option, index)] = bytes;
    }
    Bytes bytes(uint8_t command, uint8_t option, uint8_t index)
    {
        std::lock_guard<std::mutex> g(m);
        return arrays[Key(command, option, index)];
    }
    // Handles one request from the module at address; true when it was a UEI request.
    bool handle(ScriptedModule& peer, const Packet& p)
    {
        if (p.data.size() < 3 || (p.data[2] & 0x20) == 0) return false;
        const uint8_t cmd = p.data[0], op = p.data[1] & 0xC0, opt = p.data[1] & 0x3F,
                      idx = p.data[2] & 0x1F;
        const Key key(cmd, opt, idx);
        std::unique_lock<std::mutex> g(m);
        if (op == 0x40) {
            if (arrays.count(key)) {
                const Bytes a = arrays[key];
                g.unlock();
                sendChunks(peer, p.address, cmd, opt, idx, a);
                return true;
            }
            if (!values.count(key)) return true;
            const auto v = values[key];
            g.unlock();
            Bytes reply = {cmd, opt, idx};
            appendValue(reply, v.first, v.second);
            peer.send(p.address, reply);
            return true;
        }
        if (op != 0x80) return false;
        if (arrays.count(key)) {
            // A chunk: payload between the header and the sequence byte.
            Bytes& pending = incoming[key];
            pending.insert(pending.end(), p.data.begin() + 3, p.data.end() - 1);
            if (p.data.back() & 0x80) return true;
            arrays[key] = pending;
            pending.clear();
        } else {
            const size_t n = p.data.size() - 3;
            const ueiType t = n == 1 ? ueiTypeByte : n == 2 ? ueiTypeShort : ueiTypeInt;
            uint32_t value = 0;
            for (size_t i = 3; i < p.data.size(); ++i) value = value << 8 | p.data[i];
            values[key] = {n == 0 ? ueiTypeNone : t, value};
        }
        g.unlock();
        peer.send(p.address, {cmd, uint8_t(opt | 0xC0), idx});
        return true;
    }

    static void appendValue(Bytes& out, ueiType type, uint32_t value)
    {
        const int n = type == ueiTypeByte    ? 1
                      : type == ueiTypeShort ? 2
                      : type == ueiTypeInt   ? 4
                                             : 0;
        for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
    }
    static void sendChunks(ScriptedModule& peer, uint8_t address, uint8_t cmd, uint8_t opt,
                           uint8_t idx, const Bytes& a)
    {
        size_t offset = 0, n = 0;
        do {
            const size_t take = std::min<size_t>(24, a.size() - offset);
            Bytes chunk;
            chunk.reserve(28);
            chunk.push_back(cmd);
            chunk.push_back(opt);
            chunk.push_back(idx);
            chunk.insert(chunk.end(), a.begin() + offset, a.begin() + offset + take);
            offset += take;
            chunk.push_back(uint8_t((offset < a.size() ? 0x80 : 0) | (n++ & 0x7F)));
            peer.send(address, chunk);
        } while (offset < a.size());
    }

private:
    std::mutex m;
    std::map<Key, std::pair<ueiType, uint32_t>> values;
    std::map<Key, Bytes> arrays;
    std::map<Key, Bytes> incoming;
};

// A module at address 4 on a scripted peer, connected from its spec with networking off;
// the Module starts at address 2 and learns 4 by itself.
struct ScriptedModuleTest : ::testing::Test {
    ScriptedModule peer;
    UeiResponder responder;
    Module module{2};

    void SetUp() override
    {
        ASSERT_TRUE(peer.start(4));
        peer.setHandler([this](const Packet& p) { responder.handle(peer, p); });
        ASSERT_EQ(module.setConfig(localConfig()), aErrNone);
        ASSERT_EQ(module.connectFromSpec(peer.spec(nextSerial())), aErrNone);
        ASSERT_EQ(module.getModuleAddress(), 4);
    }
    void TearDown() override
    {
        module.disconnect();
        peer.stop(); // before the responder its handler uses goes
    }
    Link& link() { return *module.getLink(); }
};

} // namespace apitest

#endif
