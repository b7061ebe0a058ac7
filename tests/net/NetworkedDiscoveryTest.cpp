// Networked discovery: the multicast sockets, the beacon interface lock, the loopback
// exchange between enumerator and link-server responders in this process's private network,
// and the beacon exchange across a pair of namespaces.
#include "Await.h"
#include "LabSkip.h"
#include "NetnsLab.h"
#include "aDiscoveryResponder.h"
#include "aMulticast.h"
#include "discover_nodara.h"
#include "zBeaconInterface.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

// Converted once to network byte order, so that it compares directly with s_addr values, with
// ip_address in a linkSpec and with the host address a responder hands back.
const uint32_t kLoopback = htonl(aDISCOVERY_LOOPBACK_ADDRESS);

// inet_pton writes the address in network byte order already, so the result goes to
// aMulticast_Create without htonl.
uint32_t sGroup()
{
    in_addr group{};
    inet_pton(AF_INET, aDISCOVERY_LOOPBACK_GROUP, &group);
    return group.s_addr;
}

// Builds a spec from the fields the tests vary; address has to be in network byte order. The
// default model is not zero because a responder stays silent while its model is zero, and tests of
// that silence pass 0 explicitly.
linkSpec sServerSpec(linkType type, uint32_t serial, uint32_t address, uint32_t port,
                     uint32_t model = 4)
{
    // Zeroes the fields not assigned below, such as port_name. sSame compares whole structs, so
    // leftover values there would make equal specs differ.
    linkSpec spec{};
    spec.type = type;
    spec.serial_num = serial;
    spec.module = 2;
    spec.model = model;
    spec.ip_address = address;
    spec.ip_port = port;
    return spec;
}

// The struct exactly as it lies in memory, which raw peers send as their payload. Tests lengthen
// or shorten this image by one byte to get a payload of the wrong size.
std::vector<uint8_t> sImage(const linkSpec& spec)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&spec);
    return std::vector<uint8_t>(bytes, bytes + sizeof spec);
}

// Compares all bytes, the unset fields included, so a spec must come through the exchange
// unaltered to count as the same.
bool sSame(const linkSpec& a, const linkSpec& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Counts every spec offered, keeps a copy, and stops after `stopAfter` when that is set.
struct Collector {
    std::vector<linkSpec> specs;
    size_t stopAfter = 0;

    // Static, so that it can be passed as a plain function pointer; ref carries the Collector it
    // works on.
    static bool callback(const linkSpec* spec, bool* success, void* ref)
    {
        Collector* self = static_cast<Collector*>(ref);
        // The spec is copied, so tests can inspect it after the enumeration has returned without
        // depending on how long the pointer stays valid.
        self->specs.push_back(*spec);
        *success = true;
        // The spec is stored before the limit is tested. With stopAfter = 1 the first call makes
        // the size 1, 1 < 1 is false, and the enumeration is told to stop with one spec kept.
        return self->stopAfter == 0 || self->specs.size() < self->stopAfter;
    }
};

struct ResponderDeleter {
    // The destroy function wants the address of a pointer, so it gets this by-value copy and not
    // the pointer inside the unique_ptr.
    void operator()(aDiscoveryResponder* responder) const
    {
        aDiscoveryResponder_Destroy(&responder);
    }
};
using Responder = std::unique_ptr<aDiscoveryResponder, ResponderDeleter>;

// A loopback responder advertising spec, as a local-only link server runs it.
Responder sLoopbackResponder(const linkSpec& spec)
{
    // Starts at 0, so the comparison with kLoopback fails if the create call does not fill it in.
    uint32_t host = 0;
    Responder responder(aDiscoveryResponder_Create(0, true, &host));
    EXPECT_TRUE(responder);
    EXPECT_EQ(host, kLoopback);
    // The expectations above do not leave the function: gtest's ASSERT macros need a void function
    // and this one returns a value. The null check is therefore needed here, and callers assert
    // the result themselves.
    if (responder) {
        EXPECT_EQ(aDiscoveryResponder_SetSpec(responder.get(), &spec), aErrNone);
    }
    return responder;
}

// Whether a receiver on the request port of offset can be made, i.e. no responder holds it.
bool sRequestPortFree(uint16_t offset)
{
    // The probe is a receiver, because a receiver is what holds its port exclusively. Creating one
    // fails exactly when it cannot have the port.
    aMulticast* probe =
        aMulticast_Create(0, sGroup(), uint16_t(aDISCOVERY_LOOPBACK_REQUEST_PORT + offset), false);
    if (!probe) return false;
    // Released at once, or the probe itself would occupy the offset for the next responder or
    // probe.
    aMulticast_Destroy(&probe);
    return true;
}

// Holds the request port of one offset and answers every request with a fixed payload, as a
// faulty or hostile peer could.
class RawResponder {
public:
    // Opens both sockets before the constructor returns, so once ok() is true the request port is
    // held and a later enumeration can reach this peer.
    RawResponder(uint16_t offset, std::vector<uint8_t> payload) : m_payload(std::move(payload))
    {
        m_receiver = aMulticast_Create(0, sGroup(),
                                       uint16_t(aDISCOVERY_LOOPBACK_REQUEST_PORT + offset), false);
        m_sender =
            aMulticast_Create(0, sGroup(), uint16_t(aDISCOVERY_LOOPBACK_REPLY_PORT + offset), true);
        // The thread starts last and only with both sockets, since run() uses them without null
        // checks. If one could not be made, no thread exists and the destructor releases just the
        // other.
        if (ok()) m_thread = std::thread([this] { run(); });
    }
    // The order matters: the flag ends the loop, the join waits for the thread to leave it, and
    // only then are the sockets it uses destroyed.
    ~RawResponder()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_receiver) aMulticast_Destroy(&m_receiver);
        if (m_sender) aMulticast_Destroy(&m_sender);
    }
    bool ok() const { return m_receiver && m_sender; }

private:
    void run()
    {
        pollfd item{aMulticast_Descriptor(m_receiver), POLLIN, 0};
        while (!m_stop) {
            // The 20 ms limit makes the loop look at m_stop regularly even when no request comes.
            // A timeout and a poll error both lead back to that test.
            if (poll(&item, 1, 20) <= 0) continue;
            uint8_t request[8];
            const int n = aMulticast_Receive(m_receiver, request, sizeof request);
            // Only the length decides: a datagram of the magic's size gets the payload, whatever
            // its bytes are, and a failed receive gets nothing.
            if (n == aDISCOVERY_LOOPBACK_MAGIC_SIZE)
                aMulticast_Send(m_sender, m_payload.data(), m_payload.size());
        }
    }

    std::vector<uint8_t> m_payload;
    aMulticast* m_receiver = nullptr;
    aMulticast* m_sender = nullptr;
    // Atomic because the destructor writes it on one thread while run() reads it on another.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A process of the user nobody that holds the request port of offset and answers every
// request with payload: another user on this host posing as a link server.
class Impostor {
public:
    // Forks the peer and waits for its one-byte report. When ok() is true the child already holds
    // the request port, so a responder created afterwards has to take a later offset.
    Impostor(uint16_t offset, const std::vector<uint8_t>& payload)
    {
        int ready[2];
        if (pipe(ready) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            run(ready[1], offset, payload); // never returns
        }
        // The parent gives up its copy of the write end. If the child exits before reporting, the
        // read below then returns 0 at end of file and does not block for good.
        close(ready[1]);
        char byte = 0;
        // After a failed fork m_pid is -1, the first condition is false and nothing is read.
        m_ok = m_pid > 0 && read(ready[0], &byte, 1) == 1 && byte == 'R';
        close(ready[0]);
    }
    // The child loops for ever and has to be killed; waitpid then reaps it, so that no zombie
    // remains and its port is given up before the next test. The guard matters because kill with
    // pid -1 would signal every process it may.
    ~Impostor()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    bool ok() const { return m_ok; }

private:
    // Runs in the child and must not return, or the child would go on through the test program as
    // a second copy of it.
    [[noreturn]] static void run(int ready, uint16_t offset, const std::vector<uint8_t>& payload)
    {
        const uid_t nobody = 65534;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The user id is changed last, because giving up root first would take away the right to
        // change the groups. The child leaves by _exit, which skips the exit handlers and stdio
        // buffers it copied from the parent.
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
            setresuid(nobody, nobody, nobody) != 0)
            _exit(1);
        aMulticast* receiver = aMulticast_Create(
            0, sGroup(), uint16_t(aDISCOVERY_LOOPBACK_REQUEST_PORT + offset), false);
        aMulticast* sender =
            aMulticast_Create(0, sGroup(), uint16_t(aDISCOVERY_LOOPBACK_REPLY_PORT + offset), true);
        // The report goes out only after both sockets exist, since the parent takes it to mean
        // that the port is held.
        if (!receiver || !sender || write(ready, "R", 1) != 1) _exit(1);
        // Ends only with the destructor's SIGKILL. No poll is needed here: a receive that times
        // out returns -1, which is not the magic's size, and the loop tries again.
        for (;;) {
            uint8_t request[8];
            if (aMulticast_Receive(receiver, request, sizeof request) ==
                aDISCOVERY_LOOPBACK_MAGIC_SIZE)
                aMulticast_Send(sender, payload.data(), payload.size());
        }
    }
    pid_t m_pid = -1;
    bool m_ok = false;
};

// Multicast sockets ----------------------------------------------------------------

TEST(Multicast, RefusesTheWrongKindAndNullHandles)
{
    // The last argument picks the kind, true for a sender and false for a receiver, and each kind
    // refuses the other's operation.
    aMulticast* sender = aMulticast_Create(0, sGroup(), 9700, true);
    aMulticast* receiver = aMulticast_Create(0, sGroup(), 9701, false);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    uint8_t byte = 0;
    EXPECT_EQ(aMulticast_Receive(sender, &byte, 1), aMULTICAST_WRONG_KIND);
    EXPECT_EQ(aMulticast_Send(receiver, &byte, 1), aMULTICAST_WRONG_KIND);
    EXPECT_EQ(aMulticast_Send(nullptr, &byte, 1), aMULTICAST_NULL_HANDLE);
    EXPECT_EQ(aMulticast_Receive(nullptr, &byte, 1), aMULTICAST_NULL_HANDLE);
    EXPECT_EQ(aMulticast_Descriptor(nullptr), -1);
    EXPECT_EQ(aMulticast_Destroy(nullptr), aMULTICAST_NULL_HANDLE);
    // Destroying also clears the caller's pointer, so a second destroy through the same variable
    // sees null and reports it instead of freeing twice.
    EXPECT_EQ(aMulticast_Destroy(&sender), 0);
    EXPECT_EQ(sender, nullptr);
    EXPECT_EQ(aMulticast_Destroy(&sender), aMULTICAST_NULL_HANDLE);
    EXPECT_EQ(aMulticast_Destroy(&receiver), 0);
}

TEST(Multicast, ReceiverHoldsItsPortAndGetsTheGroupsDatagramsUntilItsTimeOut)
{
    aMulticast* receiver = aMulticast_Create(0, sGroup(), 9702, false);
    ASSERT_NE(receiver, nullptr);
    // The first receiver was made with interface 0 and this one names the loopback address, so it
    // is the port they share that makes the second fail.
    aMulticast* second = aMulticast_Create(kLoopback, sGroup(), 9702, false);
    EXPECT_EQ(second, nullptr) << "a second receiver on a held port must fail: no address reuse";
    if (second) aMulticast_Destroy(&second);
    aMulticast* sender = aMulticast_Create(kLoopback, sGroup(), 9702, true);
    ASSERT_NE(sender, nullptr);

    // A datagram longer than the buffer is cut to it.
    const char text[] = "hello group";
    // sizeof counts the terminating zero: 11 characters and the zero make 12 bytes sent, of which
    // the 5-byte buffer below receives "hello".
    EXPECT_EQ(aMulticast_Send(sender, text, sizeof text), int(sizeof text));
    char got[5] = {};
    EXPECT_EQ(aMulticast_Receive(receiver, got, sizeof got), int(sizeof got));
    EXPECT_EQ(std::string(got, sizeof got), "hello");

    const auto begin = std::chrono::steady_clock::now();
    // The 7 bytes cut off are gone and are not delivered by the next receive, which finds nothing
    // and times out.
    EXPECT_EQ(aMulticast_Receive(receiver, got, sizeof got), -1);
    const auto waited = std::chrono::steady_clock::now() - begin;
    // The lower bound shows that the receive really waited and did not fail at once; the upper one
    // leaves room for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    aMulticast_Destroy(&sender);
    aMulticast_Destroy(&receiver);
}

// Beacon interface lock ------------------------------------------------------------

// Takes and releases the lock on another thread; false when it stays held past the bound.
bool sLockIsFree()
{
    // std::launch::async forces a second thread. A deferred call would run on the caller's own
    // thread, which may be the one holding the lock, and wait_for would not report it as ready.
    auto other = std::async(std::launch::async, [] {
        // Unlocks only after a successful set, because a refused text leaves the lock untaken.
        const bool set = zBeaconInterface_setAndLock("*");
        if (set) zBeaconInterface_unlock();
        return set;
    });
    if (other.wait_for(kAwaitBound) != std::future_status::ready) {
        zBeaconInterface_unlock(); // held by this thread: let the other one finish
        // The future's destructor would wait for the thread too, so the unlock has to come before
        // this function is left either way.
        other.wait();
        return false;
    }
    return other.get();
}

TEST(BeaconInterface, RefusesTextThatIsNoAddressAndLeavesTheLockFree)
{
    // Covers null, an interface name, too few octets, an octet above 255, a space before or after
    // a good address, and a doubled wildcard.
    const char* refused[] = {nullptr, "veth0", "1.2.3", "256.1.1.1", " 1.2.3.4", "**", "1.2.3.4 "};
    for (const char* text : refused) {
        SCOPED_TRACE(text ? text : "(null)");
        EXPECT_FALSE(zBeaconInterface_setAndLock(text));
        EXPECT_FALSE(zBeaconInterface_backupSetAndLock(text));
        // Checked after both refusals, so a lock kept by either call shows here, with the text
        // named by the trace.
        EXPECT_TRUE(sLockIsFree());
    }
}

TEST(BeaconInterface, SetsSavesAndRestoresTheSettingUnderTheLock)
{
    // The three accepted forms: empty text, the wildcard and a dotted address. Each is read back
    // while the lock is still held, so no other user can have changed it.
    for (const char* text : {"", "*", "198.18.0.1"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(zBeaconInterface_setAndLock(text));
        EXPECT_STREQ(zBeaconInterface_get(), text);
        zBeaconInterface_unlock();
        EXPECT_TRUE(sLockIsFree());
    }
    // Sets a known value for the backup to save. The lock is released first because
    // backupSetAndLock takes it itself.
    ASSERT_TRUE(zBeaconInterface_setAndLock("198.18.0.1"));
    zBeaconInterface_unlock();
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("198.18.7.7"));
    EXPECT_STREQ(zBeaconInterface_get(), "198.18.7.7");
    EXPECT_STREQ(zBeaconInterface_getBackup(), "198.18.0.1");

    // Another user waits until the holder has put the setting back.
    auto other = std::async(std::launch::async, [] {
        // Copied into a string before unlocking, since another thread may change the setting as
        // soon as the lock is free.
        const std::string seen = zBeaconInterface_getAndLock();
        zBeaconInterface_unlock();
        return seen;
    });
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    zBeaconInterface_restoreAndUnlock();
    ASSERT_EQ(other.wait_for(kAwaitBound), std::future_status::ready);
    EXPECT_EQ(other.get(), "198.18.0.1");
    // The backup keeps its value after the restore. This getter takes the lock, hence the unlock
    // after it.
    EXPECT_STREQ(zBeaconInterface_getBackupAndLock(), "198.18.0.1");
    zBeaconInterface_unlock();
}

// Loopback discovery ---------------------------------------------------------------

TEST(LoopbackDiscovery, TwoRespondersTakeOffsetsZeroAndOneAndAreEachReportedOnce)
{
    const linkSpec first = sServerSpec(NODARA_USB, 0x40F5849A, kLoopback, 40001);
    const linkSpec second = sServerSpec(NODARA_SERIAL, 0x12345678, kLoopback, 40002, 9);
    // Creation order decides the offsets: a takes 0 and b takes 1. The enumeration reports in
    // offset order, which is why specs[0] is first and specs[1] is second below.
    Responder a = sLoopbackResponder(first);
    Responder b = sLoopbackResponder(second);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(aDiscoveryResponder_IsBeacon(a.get()));
    EXPECT_FALSE(sRequestPortFree(0));
    EXPECT_FALSE(sRequestPortFree(1));
    EXPECT_TRUE(sRequestPortFree(2));

    Collector all;
    // Asking for NODARA finds servers of both kinds used here, NODARA_USB and NODARA_SERIAL.
    EXPECT_EQ(aDiscovery_EnumerateModules(NODARA, Collector::callback, &all, kLoopback), 2);
    ASSERT_EQ(all.specs.size(), 2u);
    EXPECT_TRUE(sSame(all.specs[0], first));
    EXPECT_TRUE(sSame(all.specs[1], second));

    // A callback that stops at once ends the enumeration there.
    Collector one;
    one.stopAfter = 1;
    // The spec on which the callback says stop is still counted, hence 1. Address 0 finds the
    // loopback responders just as kLoopback does.
    EXPECT_EQ(aDiscovery_Enumerate_NodaraModules(Collector::callback, &one, 0), 1);
    EXPECT_EQ(one.specs.size(), 1u);

    // The spec returned belongs to the caller, who releases it with aLinkSpec_Destroy.
    linkSpec* found = aDiscovery_FindModule(NODARA, 0x12345678, kLoopback);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(sSame(*found, second));
    aLinkSpec_Destroy(&found);
}

TEST(LoopbackDiscovery, ResponderBeyondAFullBlockHoldsNoPortAndIsNotFound)
{
    std::vector<Responder> responders;
    // The <= creates one responder more than there are offsets. That last one must still be
    // created without error, though no request port is left for it.
    for (uint32_t i = 0; i <= aDISCOVERY_LOOPBACK_OFFSETS; ++i) {
        responders.push_back(
            sLoopbackResponder(sServerSpec(NODARA_USB, 0x1000 + i, kLoopback, 41000 + i)));
        ASSERT_TRUE(responders.back()) << "responder " << i;
    }
    Collector found;
    EXPECT_EQ(aDiscovery_Enumerate_NodaraModules(Collector::callback, &found, 0),
              aDISCOVERY_LOOPBACK_OFFSETS);
    ASSERT_EQ(found.specs.size(), size_t(aDISCOVERY_LOOPBACK_OFFSETS));
    // Responder i took offset i, so the results come in creation order, and the serial number
    // missing from them is the last one, 0x1000 + aDISCOVERY_LOOPBACK_OFFSETS.
    for (uint32_t i = 0; i < aDISCOVERY_LOOPBACK_OFFSETS; ++i)
        EXPECT_EQ(found.specs[i].serial_num, 0x1000 + i) << "offset " << i;
}

TEST(LoopbackDiscovery, ResponderIsSilentWhileItsModelIsZero)
{
    // The final 0 is the model; all other fields are those of a usable server, so the model alone
    // keeps the responder silent.
    linkSpec spec = sServerSpec(NODARA_TCPIP, 0x0BADCAFE, kLoopback, 40003, 0);
    Responder responder = sLoopbackResponder(spec);
    ASSERT_TRUE(responder);
    Collector none;
    EXPECT_EQ(aDiscovery_Enumerate_NodaraModules(Collector::callback, &none, kLoopback), 0);
    EXPECT_TRUE(none.specs.empty());

    spec.model = 17;
    // The spec is replaced on the running responder, which from then on answers with model 17
    // without being created again.
    ASSERT_EQ(aDiscoveryResponder_SetSpec(responder.get(), &spec), aErrNone);
    Collector found;
    EXPECT_EQ(aDiscovery_Enumerate_NodaraModules(Collector::callback, &found, kLoopback), 1);
    ASSERT_EQ(found.specs.size(), 1u);
    EXPECT_TRUE(sSame(found.specs[0], spec));
}

TEST(LoopbackDiscovery, OnlyWholeSpecsOfServedKindsNamingThisHostAreUsedAndEachOnce)
{
    const linkSpec good = sServerSpec(NODARA_USB, 0x11111111, kLoopback, 40010);
    const linkSpec other = sServerSpec(NODARA_TCPIP, 0x22222222, kLoopback, 40011);
    // Both odd-sized payloads carry the fields of an acceptable server, so only their length, one
    // byte over or under a linkSpec, can be the reason to refuse them.
    std::vector<uint8_t> longer = sImage(sServerSpec(NODARA_USB, 0x99999999, kLoopback, 9004));
    longer.push_back(0);
    std::vector<uint8_t> shorter = sImage(sServerSpec(NODARA_USB, 0xAAAAAAAA, kLoopback, 9005));
    shorter.pop_back();
    linkSpec serial = sServerSpec(SERIAL, 0x33333333, 0, 0);
    std::strcpy(serial.port_name, "/dev/ttyS0");
    in_addr elsewhere{};
    inet_pton(AF_INET, "10.1.2.3", &elsewhere);
    // One peer per offset, in this order; only `good` (once) and `other` are to be reported.
    const std::vector<std::vector<uint8_t>> payloads = {
        sImage(good),
        sImage(serial),
        sImage(sServerSpec(TCPIP, 0x44444444, kLoopback, 9000)),
        sImage(sServerSpec(USB, 0x55555555, 0, 0)),
        sImage(sServerSpec(NODARA, 0x66666666, kLoopback, 9001)),
        sImage(sServerSpec(8, 0x77777777, kLoopback, 9002)),
        sImage(sServerSpec(NODARA_USB, 0x88888888, elsewhere.s_addr, 9003)),
        longer,
        shorter,
        sImage(good),
        sImage(other),
    };
    // Held by pointer because a RawResponder cannot be moved: its thread has captured this, and
    // the vector moves its elements when it grows.
    std::vector<std::unique_ptr<RawResponder>> peers;
    for (size_t i = 0; i < payloads.size(); ++i) {
        // The index is the offset, so `good` answers at 0 and again at 9 and `other` at 10. The
        // enumeration has to go on past the refused peers between them to reach `other`.
        peers.emplace_back(new RawResponder(uint16_t(i), payloads[i]));
        ASSERT_TRUE(peers.back()->ok()) << "offset " << i;
    }
    Collector found;
    EXPECT_EQ(aDiscovery_Enumerate_NodaraModules(Collector::callback, &found, kLoopback), 2);
    ASSERT_EQ(found.specs.size(), 2u);
    EXPECT_TRUE(sSame(found.specs[0], good));
    EXPECT_TRUE(sSame(found.specs[1], other));
}

TEST(LoopbackDiscovery, AnotherUsersResponderOnARequestPortIsIgnored)
{
    // The child gives up its ids for another user's, which only root may do.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    // The impostor takes offset 0 first and names a server of its own.
    const linkSpec fake = sServerSpec(NODARA_USB, 0x40F5849A, kLoopback, 40100);
    // Made before the real responder, and its constructor returns only once offset 0 is held, so
    // the real one ends up at offset 1.
    Impostor impostor(0, sImage(fake));
    ASSERT_TRUE(impostor.ok());
    // Same kind, serial number and address as the fake; only the port, 40101 against 40100, tells
    // which of the two was reported.
    const linkSpec real = sServerSpec(NODARA_USB, 0x40F5849A, kLoopback, 40101);
    Responder responder = sLoopbackResponder(real);
    ASSERT_TRUE(responder);
    EXPECT_FALSE(sRequestPortFree(1)) << "the real responder holds the next offset";

    Collector found;
    EXPECT_EQ(aDiscovery_Enumerate_NodaraModules(Collector::callback, &found, kLoopback), 1);
    ASSERT_EQ(found.specs.size(), 1u);
    EXPECT_TRUE(sSame(found.specs[0], real));
    linkSpec* chosen = aDiscovery_FindModule(NODARA, 0x40F5849A, kLoopback);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->ip_port, real.ip_port) << "a lookup by serial number ends at the real one";
    aLinkSpec_Destroy(&chosen);
}

// Beacon discovery -----------------------------------------------------------------

struct BeaconDeleter {
    void operator()(zactor_t* beacon) const { zactor_destroy(&beacon); }
};
using Beacon = std::unique_ptr<zactor_t, BeaconDeleter>;

// A bare beacon on the interface at text publishing payload, as a peer of another make could.
Beacon sRawBeacon(const std::string& text, const std::vector<uint8_t>& payload)
{
    // zbeacon takes its interface from a process-wide czmq setting, so the lock is held from here
    // until the beacon has answered its CONFIGURE command.
    if (!zBeaconInterface_setAndLock(text.c_str())) return nullptr;
    Beacon beacon(zactor_new(zbeacon, nullptr));
    char* host = nullptr;
    if (beacon) {
        // Bounds the wait for that answer: after 2 seconds zstr_recv returns null instead of
        // blocking.
        zsock_set_rcvtimeo(beacon.get(), 2000);
        zsock_send(beacon.get(), "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
        host = zstr_recv(beacon.get());
    }
    zBeaconInterface_unlock();
    // The answer names the address the beacon uses. A missing answer or another address, including
    // the empty text for no usable interface, drops the beacon, and the caller gets null.
    if (!host || text != host) beacon.reset();
    zstr_free(&host);
    if (beacon)
        zsock_send(beacon.get(), "sbi", "PUBLISH", payload.data(), payload.size(),
                   aDISCOVERY_BEACON_INTERVAL_MS);
    return beacon;
}

TEST(BeaconDiscovery, FindsTheServersOfTheOtherSideOnceEachAndOnlyUsableOnes)
{
    std::string why;
    if (!NetnsLab::available(&why)) KX_LAB_SKIP() << why;
    NetnsLab lab;
    ASSERT_TRUE(lab.ok()) << lab.error();
    // The address is that of the lab side, where the responder will run; the enumeration is done
    // from the host side.
    const linkSpec served = sServerSpec(NODARA_TCPIP, 0x40F5849A, lab.labAddress(), 40100);
    // On the lab side: a link server's responder on its interface, one whose model is not
    // known yet, a peer publishing a linkSpec of a kind that must not be used and one publishing
    // a server on an address other than its own.
    Responder responder;
    Responder unknownModel;
    Beacon hostile;
    Beacon elsewhere;
    uint32_t host = 0;
    uint32_t otherHost = 0;
    ASSERT_TRUE(lab.runOnLab([&] {
        // Sockets and threads belong to the namespace they are created in, so these peers go on
        // working on the lab side after runOnLab has returned.
        responder.reset(aDiscoveryResponder_Create(lab.labAddress(), false, &host));
        unknownModel.reset(aDiscoveryResponder_Create(0, false, &otherHost));
        hostile = sRawBeacon(lab.labAddressText(),
                             sImage(sServerSpec(SERIAL, 0x12345678, lab.labAddress(), 0)));
        elsewhere =
            sRawBeacon(lab.labAddressText(),
                       sImage(sServerSpec(NODARA_TCPIP, 0x12345679, lab.hostAddress(), 40102)));
    })) << lab.error();
    ASSERT_TRUE(responder && unknownModel && hostile && elsewhere);
    EXPECT_TRUE(aDiscoveryResponder_IsBeacon(responder.get()));
    EXPECT_EQ(host, lab.labAddress());
    EXPECT_EQ(otherHost, lab.labAddress()) << "0 means the first interface of the host";
    ASSERT_EQ(aDiscoveryResponder_SetSpec(responder.get(), &served), aErrNone);
    // Model 0 again, this time over beacons: this server must stay out of the results although all
    // its other fields are usable.
    const linkSpec silent = sServerSpec(NODARA_USB, 0x0BADCAFE, lab.labAddress(), 40101, 0);
    ASSERT_EQ(aDiscoveryResponder_SetSpec(unknownModel.get(), &silent), aErrNone);

    Collector found;
    uint8_t count = 0;
    std::string interfaceAfter;
    ASSERT_TRUE(lab.runOnHost([&] {
        count = aDiscovery_Enumerate_NodaraModules(Collector::callback, &found, lab.hostAddress());
        // Read on the same side directly after the enumeration, to compare the setting left behind
        // with the lab address.
        interfaceAfter = zBeaconInterface_getAndLock();
        zBeaconInterface_unlock();
    })) << lab.error();
    EXPECT_EQ(count, 1);
    // Of the four peers only `served` may appear: the others have model 0, the SERIAL kind, or the
    // host side's address in a beacon sent from the lab side.
    ASSERT_EQ(found.specs.size(), 1u);
    EXPECT_TRUE(sSame(found.specs[0], served));
    EXPECT_EQ(found.specs[0].ip_address, lab.labAddress());
    // The enumeration put back the setting it found: the one the last beacon on the lab side
    // was configured with.
    EXPECT_EQ(interfaceAfter, lab.labAddressText());

    // The peers are stopped, last made first, while `lab` still exists.
    elsewhere.reset();
    hostile.reset();
    unknownModel.reset();
    responder.reset();
}

} // namespace
