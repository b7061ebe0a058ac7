// One module shared by several processes through a link server: the first process to open
// the module serves it, others connect as clients (by port, by loopback discovery, by
// falling back from USB, or by beacon from another host) and each gets only its own replies.
// Every peer is a real process (tests/support/link_peer.cpp); the program runs in a private
// network namespace (PrivateNetworkMain.cpp).
#include "BirdFixtures.h"
#include "LabSkip.h"
#include "LoopbackPort.h"
#include "NetnsLab.h"
#include "Process.h"
#include "TestSupport.h"
#include "UsbBench.h"
#include "VirtualModule.h"

#include <czmq.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

using testsupport::Process;
using testsupport::ProcessOptions;
using testsupport::RunResult;

namespace {

const std::string kSerialText = "40F5849A";

std::string peerPath()
{
    return testsupport::buildDir() + "/tests/support/link_peer";
}

std::vector<std::string> peer(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {peerPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The port in a "serving port=P address=A" line (0 when it is not one).
uint16_t servedPort(const std::string& line)
{
    const size_t at = line.find("port=");
    return at == std::string::npos ? 0 : uint16_t(std::stoul(line.substr(at + 5)));
}

class SharedModule : public ::testing::Test {
protected:
    // A virtual module on loopback and a process serving it; false when either failed.
    bool serveModule(const std::vector<std::string>& moduleOptions = {})
    {
        if (!module.start(moduleOptions)) return false;
        return startServer(
            peer({"serve", "--serial", "0x" + kSerialText, "--tcp", std::to_string(module.port)}));
    }
    bool startServer(const std::vector<std::string>& argv, const ProcessOptions& options = {})
    {
        server = Process::start(argv, options);
        std::string line;
        if (!server || !server->waitForLine("serving", line, 15000)) return false;
        port = servedPort(line);
        return port != 0;
    }
    std::unique_ptr<Process> client(const std::vector<std::string>& operations)
    {
        std::vector<std::string> args = {"client", "--serial", "0x" + kSerialText, "--port",
                                         std::to_string(port)};
        args.insert(args.end(), operations.begin(), operations.end());
        return Process::start(peer(args));
    }
    // Waits for a client's end; its status (-1 on time-out).
    static int finish(Process& p, int timeoutMs = 60000) { return p.wait(timeoutMs); }

    void TearDown() override
    {
        if (server) server->stop();
        module.stop();
    }

    testsupport::VirtualModule module;
    std::unique_ptr<Process> server;
    uint16_t port = 0;
};

TEST_F(SharedModule, ClientProcessesExchangingAtOnceEachGetOnlyTheirOwnReplies)
{
    ASSERT_TRUE(serveModule()) << (server ? server->err() : "");
    auto a = client({"echo", "400", "first"});
    auto b = client({"echo", "400", "second"});
    auto c = client({"echo", "400", "third"});
    ASSERT_TRUE(a && b && c);
    for (Process* p : {a.get(), b.get(), c.get()}) {
        EXPECT_EQ(finish(*p), 0) << p->out() << p->err();
        EXPECT_NE(p->out().find("echo ok 400/400"), std::string::npos) << p->out();
    }
}

// argv run as the unprivileged user nobody (empty when asNobody is false: argv unchanged).
std::vector<std::string> sAs(bool asNobody, std::vector<std::string> argv)
{
    if (!asNobody) return argv;
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    return argv;
}

// A server on loopback serves only its own user (or root), and a client uses only a server
// of its own user (or root): each side looks the other's socket up in the kernel's tables.
TEST_F(SharedModule, OnLoopbackOnlyProcessesOfTheServersUserAreServed)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run peers as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    struct Case {
        const char* name;
        bool serverAsNobody;
        bool clientAsNobody;
        bool served;
    };
    const Case cases[] = {
        {"another user's client is refused by the server", false, true, false},
        {"a client refuses a server of another user", true, false, false},
        {"a client of the server's own user is served", true, true, true},
    };
    ASSERT_TRUE(module.start());
    for (const Case& c : cases) {
        ASSERT_TRUE(
            startServer(sAs(c.serverAsNobody, peer({"serve", "--serial", "0x" + kSerialText,
                                                    "--tcp", std::to_string(module.port)}))))
            << c.name << ": " << (server ? server->err() : "");
        auto p = Process::start(
            sAs(c.clientAsNobody, peer({"client", "--serial", "0x" + kSerialText, "--port",
                                        std::to_string(port), "echo", "5", "other"})));
        ASSERT_TRUE(p) << c.name;
        const int status = finish(*p);
        if (c.served) {
            EXPECT_EQ(status, 0) << c.name << "\n" << p->out() << p->err();
            EXPECT_NE(p->out().find("echo ok 5/5"), std::string::npos) << c.name << p->out();
        } else {
            EXPECT_NE(status, 0) << c.name << "\n" << p->out() << p->err();
            EXPECT_EQ(p->out().find("echo ok"), std::string::npos) << c.name << p->out();
        }
        server->stop();
        server.reset();
    }
}

TEST_F(SharedModule, ByteArraySetsStayWholeWhileAnotherClientExchanges)
{
    ASSERT_TRUE(serveModule()) << (server ? server->err() : "");
    auto sets = client(
        {"bytes", "100", "1", "bytes", "1001", "2", "bytes", "4000", "3", "bytes", "25", "4"});
    auto gets = client({"echo", "600", "other"});
    ASSERT_TRUE(sets && gets);
    EXPECT_EQ(finish(*sets), 0) << sets->out() << sets->err();
    EXPECT_EQ(finish(*gets), 0) << gets->out() << gets->err();
    size_t whole = 0;
    for (size_t at = 0; (at = sets->out().find("bytes ok", at)) != std::string::npos; ++at) ++whole;
    EXPECT_EQ(whole, 4u) << sets->out();
}

TEST_F(SharedModule, StreamSamplesReachEverySubscribedClient)
{
    ASSERT_TRUE(serveModule({"--stream-ms", "20"})) << (server ? server->err() : "");
    auto a = client({"stream", "1500"});
    auto b = client({"stream", "1500"});
    ASSERT_TRUE(a && b);
    for (Process* p : {a.get(), b.get()}) {
        ASSERT_EQ(finish(*p), 0) << p->out() << p->err();
        const size_t at = p->out().find("samples ");
        ASSERT_NE(at, std::string::npos) << p->out();
        EXPECT_GT(std::stoul(p->out().substr(at + 8)), 5u) << p->out();
    }
}

TEST_F(SharedModule, ClientsFindTheServerByLoopbackDiscoveryAndByFallingBackFromUsb)
{
    ASSERT_TRUE(serveModule()) << (server ? server->err() : "");
    struct Case {
        const char* kind;
    } cases[] = {{"nodara"}, {"usb"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const RunResult r = testsupport::run(
            peer({"client", "--serial", "0x" + kSerialText, "--find", c.kind, "echo", "5", "x"}),
            30000);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // A networked spec of a module reached over TCP/IP, at the server's port.
        EXPECT_NE(r.out.find("connected type=6 port=" + std::to_string(port)), std::string::npos)
            << r.out;
    }
    const RunResult none = testsupport::run(
        peer({"client", "--serial", "0x" + kSerialText, "--find", "usb", "--no-fallback"}), 30000);
    EXPECT_EQ(none.status, 1) << none.out;
    EXPECT_NE(none.out.find("connect failed"), std::string::npos) << none.out;
}

TEST_F(SharedModule, ClientsSeeAnErrorWhenTheServingProcessEnds)
{
    ASSERT_TRUE(serveModule()) << (server ? server->err() : "");
    auto a = client({"until-lost", "20000"});
    auto b = client({"until-lost", "20000"});
    ASSERT_TRUE(a && b);
    std::string line;
    ASSERT_TRUE(a->waitForLine("connected", line, 10000)) << a->err();
    ASSERT_TRUE(b->waitForLine("connected", line, 10000)) << b->err();
    kill(server->pid(), SIGKILL);
    for (Process* p : {a.get(), b.get()}) {
        EXPECT_EQ(finish(*p, 15000), 0) << p->out() << p->err();
        EXPECT_NE(p->out().find("lost after"), std::string::npos) << p->out();
    }
}

// A raw client speaking frames to the server.
class RawClient {
public:
    explicit RawClient(uint16_t port)
        : m_socket(zsock_new_dealer(("tcp://127.0.0.1:" + std::to_string(port)).c_str()))
    {
        if (m_socket) zsock_set_rcvtimeo(m_socket, 1500);
    }
    ~RawClient() { zsock_destroy(&m_socket); }
    bool ok() const { return m_socket != nullptr; }
    void send(const std::vector<uint8_t>& frame)
    {
        zframe_t* f = zframe_new(frame.data(), frame.size());
        zframe_send(&f, m_socket, 0);
    }
    // The next frame, empty after the time-out.
    std::vector<uint8_t> receive()
    {
        zframe_t* f = zframe_recv(m_socket);
        if (!f) return {};
        std::vector<uint8_t> bytes(zframe_data(f), zframe_data(f) + zframe_size(f));
        zframe_destroy(&f);
        return bytes;
    }

private:
    zsock_t* m_socket;
};

TEST_F(SharedModule, MalformedFramesAndForceRouteFromAClientAreRefused)
{
    ASSERT_TRUE(serveModule()) << (server ? server->err() : "");
    RawClient raw(port);
    ASSERT_TRUE(raw.ok());
    const uint8_t echo = testsupport::kCmdEcho, address = testsupport::kModuleAddress;
    const std::vector<std::vector<uint8_t>> refused = {
        {address},                         // no length byte
        {address, 3, echo, 1},             // length byte larger than the data
        {address, 1, echo, 1, 2},          // length byte smaller than the data
        std::vector<uint8_t>(31, address), // longer than any packet
        {address, 29, echo},               // length above 28
        {0xAF, 1, 1},                      // force route
    };
    for (const auto& frame : refused) raw.send(frame);
    // A reply of one data byte is a 3-byte frame: it must come back as a packet.
    raw.send({address, 1, echo});
    EXPECT_EQ(raw.receive(), (std::vector<uint8_t>{address, 1, echo}));
    raw.send({address, 3, echo, 7, 8});
    EXPECT_EQ(raw.receive(), (std::vector<uint8_t>{address, 3, echo, 7, 8}));
    EXPECT_TRUE(raw.receive().empty()) << "nothing answers the refused frames";
}

TEST(SharedModuleAcrossHosts, AClientOnAnotherHostFindsTheServerByBeacon)
{
    std::string why;
    if (!testsupport::NetnsLab::available(&why)) KX_LAB_SKIP() << why;
    testsupport::NetnsLab lab;
    ASSERT_TRUE(lab.ok()) << lab.error();
    testsupport::VirtualModule* module = lab.startModule();
    ASSERT_NE(module, nullptr);
    const std::string runner = testsupport::sourceDir() + "/lab/netns_lab.sh";
    auto server =
        Process::start({runner, "exec", lab.name(), "lab", peerPath(), "serve", "--serial",
                        "0x" + kSerialText, "--tcp", std::to_string(module->port), "--at",
                        lab.labAddressText(), "--network", lab.labAddressText()});
    std::string line;
    ASSERT_TRUE(server && server->waitForLine("serving", line, 15000))
        << (server ? server->err() : "");
    EXPECT_NE(line.find("address=" + lab.labAddressText()), std::string::npos) << line;
    const RunResult r = testsupport::run(
        {runner, "exec", lab.name(), "host", peerPath(), "client", "--serial", "0x" + kSerialText,
         "--find", "nodara", "--interface", lab.hostAddressText(), "echo", "20", "far"},
        30000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("connected type=6 port=" + std::to_string(servedPort(line))),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("echo ok 20/20"), std::string::npos) << r.out;
    server->stop();
}

TEST(SharedModuleUpdate, AnUpdateOfAModuleAnotherProcessServesReportsItInUse)
{
    testsupport::UsbBench bench;
    if (!bench.start({"--module", kSerialText + ",model=4"})) {
        if (bench.unavailable()) KX_LAB_SKIP() << bench.errors();
        FAIL() << bench.errors();
    }
    const ProcessOptions env = bench.programEnvironment();
    auto server = Process::start(peer({"serve", "--serial", "0x" + kSerialText, "--usb"}), env);
    std::string line;
    ASSERT_TRUE(server && server->waitForLine("serving", line, 15000))
        << (server ? server->out() + server->err() : "");

    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::makeBirdsFromJson(
        dir.file("fw.json"),
        R"({"output": ")" + dir.file("fw.bird") +
            R"(", "blocks": [{"kind": "info", "build": 777, "version": "2.16.0", "serial": ")" +
            kSerialText +
            R"(", "model": "KX-Hub-A4"}, {"kind": "loader", "address": "0x20000000", "source": "count=300"}, {"kind": "firmware", "address": "0x8000", "source": "random=700@6"}]})"));
    const RunResult r = testsupport::run({testsupport::buildDir() + "/Updater", "-U", "-d",
                                          kSerialText, "-f", dir.file("fw.bird"), "-i", dir.path(),
                                          "-u", testsupport::closedServerURL()},
                                         60000, env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Failed to connect to module [" + kSerialText + "]"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Device in use."), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Transferring"), std::string::npos) << r.out;

    // The serving process still has the module.
    const RunResult after =
        testsupport::run(peer({"client", "--serial", "0x" + kSerialText, "--port",
                               std::to_string(servedPort(line)), "echo", "5", "after"}),
                         30000);
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    server->stop();
    EXPECT_EQ(bench.stop(), 0) << bench.errors();
}

} // namespace
