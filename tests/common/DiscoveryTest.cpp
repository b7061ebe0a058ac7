// Discovery without a network: the link specifier record, the finders' callbacks, the
// dispatch of link kinds and the interface helpers. TCP/IP enumeration itself is tested
// inside the lab's network namespaces (TcpipDiscoveryTest.cpp).
#include "discover.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The record's image travels on the wire: every field keeps its offset.
static_assert(sizeof(linkSpec) == 128, "linkSpec is 128 bytes");
static_assert(offsetof(linkSpec, type) == 0, "type");
static_assert(offsetof(linkSpec, serial_num) == 4, "serial_num");
static_assert(offsetof(linkSpec, module) == 8, "module");
static_assert(offsetof(linkSpec, router) == 12, "router");
static_assert(offsetof(linkSpec, router_serial_num) == 16, "router_serial_num");
static_assert(offsetof(linkSpec, model) == 20, "model");
// usb_id, ip_address and baud_rate share offset 24, so a record can hold just one of them, and
// setting one overwrites the others.
static_assert(offsetof(linkSpec, usb_id) == 24, "usb_id");
static_assert(offsetof(linkSpec, ip_address) == 24, "ip_address");
static_assert(offsetof(linkSpec, baud_rate) == 24, "baud_rate");
static_assert(offsetof(linkSpec, ip_port) == 28, "ip_port");
// port_name starts where ip_port does, so writing a port name destroys the IP port.
static_assert(offsetof(linkSpec, port_name) == 28, "port_name");
// 28 + 100 = 128, the size of the whole record.
static_assert(sizeof(linkSpec{}.port_name) == 100, "port_name runs to the end");

// Checks the half-open range from..to, so an empty range counts as zero.
bool sAllZero(const void* bytes, size_t from, size_t to)
{
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    for (size_t i = from; i < to; ++i)
        if (b[i] != 0) return false;
    return true;
}

TEST(LinkSpec, CreateCopyAndDestroy)
{
    linkSpec* spec = aLinkSpec_Create(TCPIP);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, uint32_t(TCPIP));
    // Starts at 4 to step over type, which was just set.
    EXPECT_TRUE(sAllZero(spec, 4, sizeof(linkSpec))) << "created zero-filled";

    spec->serial_num = 0x40F5849A;
    std::strcpy(spec->port_name, "/dev/ttyUSB0");
    spec->port_name[LINKSPEC_PORT_NAME_SIZE - 1] = 'z'; // the record's last byte
    linkSpec* copy = aLinkSpec_Copy(spec);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, spec);
    // The 'z' lies beyond the string's terminator, so a copy that stopped at the end of the text
    // would fail here.
    EXPECT_EQ(std::memcmp(copy, spec, sizeof(linkSpec)), 0);
    EXPECT_EQ(aLinkSpec_Copy(nullptr), nullptr);

    // Destroy takes the pointer's address and sets the pointer to null, which makes a second call
    // a plain aErrParam instead of a double free.
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
    EXPECT_EQ(spec, nullptr);
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrParam) << "already destroyed";
    EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);
    // The copy is an allocation of its own: it outlives the original and has to be destroyed
    // separately.
    EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrNone);
}

// The finders' callbacks, each offered one spec with a result record as ref.
struct CallbackCase {
    const char* name;
    aDiscoveryCallback callback;
    uint32_t wantedSerial; // ref's serial_num before the call
    uint32_t wantedModel;  // ref's model before the call
    uint32_t serial;       // the spec offered
    uint32_t model;        // and its model
    bool takes;            // copies the spec, counts it and stops
};

// The callbacks treat 0 differently. cbSNCallback compares it like any other serial,
// cbFirstCallback passes over a spec whose serial is 0, and cbModelCallback reads a wanted model
// of 0 as no restriction.
const CallbackCase kCallbackCases[] = {
    {"serial equal", cbSNCallback, 0x11223344, 0, 0x11223344, 13, true},
    {"serial differs", cbSNCallback, 0x11223344, 0, 0x11223345, 13, false},
    {"serial 0 wanted and offered", cbSNCallback, 0, 0, 0, 13, true},
    {"first, serial 0 skipped", cbFirstCallback, 0, 0, 0, 13, false},
    {"first, serial set", cbFirstCallback, 0, 0, 0x11223344, 13, true},
    {"model unset takes any", cbModelCallback, 0, 0, 0x11223344, 27, true},
    {"model equal", cbModelCallback, 0, 13, 0x11223344, 13, true},
    {"model differs", cbModelCallback, 0, 13, 0x11223344, 14, false},
};

TEST(DiscoveryCallbacks, TakeOnlyTheModuleTheyLookFor)
{
    for (const CallbackCase& c : kCallbackCases) {
        SCOPED_TRACE(c.name);
        // The record serves both ways: it tells the callback what is wanted and receives the spec
        // that was found.
        linkSpec result = {};
        result.serial_num = c.wantedSerial;
        result.model = c.wantedModel;
        // Kept so that a refused spec can be shown to leave the result unchanged in every byte.
        const linkSpec before = result;
        linkSpec spec = {};
        spec.type = TCPIP;
        spec.serial_num = c.serial;
        spec.model = c.model;
        // No case varies module or ip_port. They are set so that the comparison below catches a
        // callback that copies only the serial and model.
        spec.module = 6;
        spec.ip_port = 5000;
        bool success = false;
        const bool goOn = c.callback(&spec, &success, &result);
        // A callback returns true to go on with the enumeration, so taking a spec returns false.
        EXPECT_EQ(goOn, !c.takes);
        EXPECT_EQ(success, c.takes);
        EXPECT_EQ(std::memcmp(&result, c.takes ? &spec : &before, sizeof(linkSpec)), 0);
    }
}

TEST(DiscoveryCallbacks, GoOnWithoutTouchingAnythingWhenAPointerIsNull)
{
    linkSpec spec = {};
    // With serial 7 and no wanted model, cbFirstCallback and cbModelCallback would take this spec
    // if the pointers were valid, so only the null check holds them back.
    spec.serial_num = 7;
    linkSpec result = {};
    bool success = false;
    for (aDiscoveryCallback callback : {cbSNCallback, cbFirstCallback, cbModelCallback}) {
        EXPECT_TRUE(callback(nullptr, &success, &result));
        EXPECT_TRUE(callback(&spec, nullptr, &result));
        EXPECT_TRUE(callback(&spec, &success, nullptr));
    }
    EXPECT_FALSE(success);
    EXPECT_TRUE(sAllZero(&result, 0, sizeof result));
}

// Kinds that have no enumeration. USB, TCP/IP and the networked kinds are left out, since
// they would search the machine's own devices and networks (networked discovery is tested
// in a private namespace).
TEST(DiscoveryDispatch, KindsWithoutEnumerationFindNothing)
{
    struct Probe {
        static bool callback(const linkSpec*, bool* success, void* ref)
        {
            // Here ref is the test's call counter.
            ++*static_cast<int*>(ref);
            *success = true;
            // Asks for more, so that every module offered would be counted, not just the first.
            return true;
        }
    };
    // Besides the two named kinds, this tries the value just past NODARA_SERIAL and the largest
    // 32-bit value, so unknown kinds must also come back empty.
    const linkType kinds[] = {INVALID, SERIAL, NODARA_SERIAL + 1, 0xFFFFFFFF};
    for (linkType kind : kinds) {
        SCOPED_TRACE(kind);
        int calls = 0;
        EXPECT_EQ(aDiscovery_EnumerateModules(kind, Probe::callback, &calls, 0), 0);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(aDiscovery_FindModule(kind, 0x11223344, 0), nullptr);
        EXPECT_EQ(aDiscovery_FindFirstModule(kind, 0), nullptr);
    }
    // Unlike the kinds above, USB can be enumerated; the call must still return 0 when there is
    // nothing to report to.
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, nullptr, nullptr, 0), 0) << "no callback";
}

struct ConvertCase {
    const char* address; // dotted text
    uint32_t length;     // buffer length given
    // Length of the text without its terminator, or 0 when the buffer is refused.
    uint32_t result;
    const char* text; // expected text ("" when nothing is written)
};

// The longest address has 15 characters and needs 16 bytes with its terminator, so 16 is accepted
// and 15 refused.
const ConvertCase kConvertCases[] = {
    {"255.255.255.255", 16, 15, "255.255.255.255"},
    {"255.255.255.255", 15, 0, ""},
    {"127.0.0.1", 32, 9, "127.0.0.1"},
    {"198.18.7.1", 16, 10, "198.18.7.1"},
    {"0.0.0.0", 16, 7, "0.0.0.0"},
    {"0.0.0.0", 0, 0, ""},
};

TEST(DiscoveryInterfaces, ConvertWritesDottedTextIntoAZeroFilledBuffer)
{
    for (const ConvertCase& c : kConvertCases) {
        SCOPED_TRACE(std::string(c.address) + " into " + std::to_string(c.length));
        // inet_pton leaves the address in network byte order, and s_addr is passed on in that
        // order.
        in_addr address{};
        ASSERT_EQ(inet_pton(AF_INET, c.address, &address), 1);
        // Must stay larger than the longest length in the table (32), because the byte at
        // buffer[c.length] is read below.
        char buffer[40];
        // A non-zero fill tells bytes the function zeroed from bytes it never touched.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(aDiscovery_ConvertIPv4Interface(address.s_addr, buffer, c.length), c.result);
        // Any length under 16 is expected to be refused, however short the address text. A new row
        // with 7 characters and a 10-byte buffer would have to expect 0 as well.
        if (c.length < 16) {
            EXPECT_EQ(buffer[0], 'x') << "a short buffer is left alone";
            // The buffer is still all 'x' with no terminator, so comparing it as a string would
            // read past its end.
            continue;
        }
        EXPECT_STREQ(buffer, c.text);
        EXPECT_TRUE(sAllZero(buffer, c.result, c.length)) << "zero-filled to its length";
        EXPECT_EQ(buffer[c.length], 'x') << "nothing written past the length";
    }
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(0, nullptr, 16), 0u);
}

TEST(DiscoveryInterfaces, ListWithoutRoomIsEmpty)
{
    // The non-zero entries would reveal a write made despite a capacity of 0.
    uint32_t list[4] = {1, 2, 3, 4};
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 4), 0);
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(list, 0), 0);
    EXPECT_EQ(list[0], 1u);
}

} // namespace
