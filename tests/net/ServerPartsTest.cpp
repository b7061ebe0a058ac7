// The link server's parts on their own: frame checks and the reply predicates, byte-array
// pools, stream batching, the client stream against a plain ROUTER, and the interrupt
// hand-over.
#include "Await.h"
#include "PacketPtr.h"

#include "aServerInternal.h"
#include "aStream_ZeroMQClient.h"
#include "aTime.h"
#include "zSysInterruptHandler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::awaitTrue;
using testsupport::PacketPtr;

// Address of the module that most packets here go to or come from; it is the first byte of a
// frame.
constexpr uint8_t kModule = 4;
constexpr uint8_t kScratch = 0xF2;
// Top bit of a chunk's last byte, set while more chunks follow. The low 7 bits hold the sequence
// number, so 0x83 is chunk 3 with more to come.
constexpr uint8_t kMore = 0x80;

// The operands must be two different vectors, since inserting a vector's own range into itself is
// undefined.
Bytes& operator+=(Bytes& a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The left operand is taken by value, so the caller's vector stays as it was and the copy is
// extended and returned.
Bytes operator+(Bytes a, const Bytes& b)
{
    return a += b;
}

PacketPtr sPacket(uint8_t address, const Bytes& data)
{
    // data() of an empty vector may be null, so a packet without data gets a pointer to a real
    // byte together with length 0.
    const uint8_t none = 0;
    return PacketPtr(
        aPacket_CreateWithData(address, data.size(), data.empty() ? &none : data.data()));
}

// Chunk n of a byte-array set of option 4 of the scratch entity, with payload bytes.
PacketPtr sChunk(uint8_t n, size_t payload, bool more)
{
    // Three header bytes, the payload and the sequence byte: payload 24 gives 28 data bytes, the
    // longest a packet takes, and 23 gives 27. Every byte starts as n; the header and the last
    // byte are then overwritten.
    Bytes data(3 + payload + 1, n);
    data[0] = kScratch;
    data[1] = 0x84;
    data[2] = 0x20;
    // sChunk(3, 24, true) ends in 0x83 and sChunk(4, 4, false) in 0x04, which marks the last chunk
    // of its set.
    data.back() = uint8_t((more ? kMore : 0) | n);
    return sPacket(kModule, data);
}

TEST(ServerFrames, PacketFramesAreCheckedBeforeUse)
{
    // A frame is address, length byte and data. It is accepted when the length byte equals the
    // frame size minus 2, the data is at most 28 bytes and the address is not 0; {4, 2, 0xF1}
    // claims two data bytes and has one.
    struct Case {
        const char* what;
        Bytes frame;
        bool accepted;
    } cases[] = {
        {"sync query", {0xAD, 0}, true},
        {"one data byte (3 bytes, like a command)", {4, 1, 0xF1}, true},
        {"longest", Bytes{4, 28} + Bytes(28, 7), true},
        {"length byte one too high", {4, 2, 0xF1}, false},
        {"length byte one too low", {4, 0, 0xF1}, false},
        {"31 bytes", Bytes{4, 29} + Bytes(29, 7), false},
        {"server-command shaped", {0, 0, 0}, false},
        {"address 0", {0, 1, 0xF1}, false},
        {"one byte", {4}, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        PacketPtr p(aServer_FrameToPacket(c.frame.data(), c.frame.size()));
        EXPECT_EQ(p != nullptr, c.accepted) << c.what;
        if (!p) continue;
        uint8_t back[aSERVER_PACKET_FRAME_MAX];
        // An accepted frame must also survive the way back: turning the packet into a frame again
        // has to give the same bytes.
        EXPECT_EQ(Bytes(back, back + aServer_PacketToFrame(p.get(), back, sizeof back)), c.frame)
            << c.what;
    }
}

TEST(ServerFrames, BatchFramesMustBeWholeRecordsWithinTheLimit)
{
    Bytes full;
    while (full.size() + 30 <= aSERVER_BATCH_MAX) full += Bytes{4, 28} + Bytes(28, 1);
    // The last record fills the batch exactly. With a limit of 4095, 136 records of 30 bytes make
    // 4080, so 15 bytes remain: a 2-byte header with length 13, and the 13 data bytes the resize
    // adds.
    full += Bytes{4, uint8_t(aSERVER_BATCH_MAX - full.size() - 2)};
    full.resize(aSERVER_BATCH_MAX, 1);
    EXPECT_TRUE(aServer_IsBatchFrame(full.data(), full.size()));
    Bytes over = full;
    over.push_back(1);
    EXPECT_FALSE(aServer_IsBatchFrame(over.data(), over.size())) << "4096 bytes";
    // The first record, 4 1 0xAA, is whole. The second announces three data bytes and only one
    // follows.
    const Bytes cut = {4, 1, 0xAA, 6, 3, 0xBB};
    EXPECT_FALSE(aServer_IsBatchFrame(cut.data(), cut.size())) << "last record cut short";
    const Bytes zero = {4, 1, 0xAA, 0, 0};
    EXPECT_FALSE(aServer_IsBatchFrame(zero.data(), zero.size())) << "address 0";
}

TEST(ServerFrames, WhichRequestsExpectWhichReplies)
{
    // Among the chunk cases only the continued ones, with 28 and 27 data bytes, expect no reply.
    // The same full chunk without the continuation bit does, and so does a 28-byte packet that
    // ends in 0x80 but has no chunk header.
    struct Case {
        const char* what;
        PacketPtr request;
        bool expectsReply;
    } cases[] = {
        {"force route", sPacket(175, {1}), false},
        {"to address 175, two bytes", sPacket(175, {1, 2}), false},
        {"continued full chunk", sChunk(0, 24, true), false},
        {"continued 27-byte chunk", sChunk(1, 23, true), false},
        {"last chunk", sChunk(4, 4, false), true},
        {"full, no continuation", sChunk(0, 24, false), true},
        {"I2C write ending in 0x80 (no UEI)", sPacket(kModule, Bytes{8} + Bytes(27, 0x80)), true},
        {"sync query", sPacket(0xAD, {}), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(aServer_ExpectsReply(c.request.get()), c.expectsReply) << c.what;

    // A get of option 1: 0x41 is 0x40 with the option in the low bits. Its reply carries plain 1,
    // while the error reply keeps 0x41; another option or another first byte is not an answer to
    // it.
    const PacketPtr get = sPacket(kModule, {kScratch, 0x41, 0x20});
    EXPECT_TRUE(aServer_IsReplyTo(get.get(), sPacket(kModule, {kScratch, 1, 0, 5}).get()));
    EXPECT_TRUE(aServer_IsReplyTo(get.get(), sPacket(kModule, {kScratch, 0x41, 0x80, 2}).get()))
        << "error reply";
    EXPECT_FALSE(aServer_IsReplyTo(get.get(), sPacket(kModule, {kScratch, 2, 0, 5}).get()))
        << "another option's late answer";
    EXPECT_FALSE(aServer_IsReplyTo(get.get(), sPacket(kModule, {3, 1, 0, 5}).get()));
    // The reply to a sync query comes from another address than the one asked, here the module's,
    // and is recognised by carrying no data.
    const PacketPtr sync = sPacket(0xAD, {});
    EXPECT_TRUE(aServer_IsReplyTo(sync.get(), sPacket(kModule, {}).get()));
    EXPECT_FALSE(aServer_IsReplyTo(sync.get(), sPacket(kModule, {kScratch, 1, 0}).get()));
}

TEST(ServerPools, OneClientsSetIsHeldUntilComplete)
{
    aServerPools pools;
    std::vector<Bytes> set;
    using Offer = aServerPools::Offer;
    // The time is passed in with each offer, so the tests steer the ageing without waiting.
    const uint64_t t = 1000;
    // Taken means the pools keep the chunk, NotTaken that the packet is not theirs and goes on as
    // usual, and Complete that the whole set has been written to the output vector.
    EXPECT_EQ(pools.offer("A", sChunk(0, 24, true).get(), &set, t), Offer::Taken);
    EXPECT_EQ(pools.offer("A", sPacket(kModule, {kScratch, 0x41, 0x20}).get(), &set, t),
              Offer::NotTaken)
        << "the same client's unrelated get passes";
    // B has not opened a set with a chunk 0, and its chunk 1 must not be joined to the one A has
    // open, although header and sequence number would fit.
    EXPECT_EQ(pools.offer("B", sChunk(1, 24, true).get(), &set, t), Offer::NotTaken)
        << "another client's chunk is not A's";
    EXPECT_EQ(pools.offer("A", sChunk(1, 24, true).get(), &set, t), Offer::Taken);
    EXPECT_EQ(pools.offer("A", sChunk(3, 24, true).get(), &set, t), Offer::Taken) << "out of order";
    // Chunk 2 is still accepted after the early 3, and 3 is then sent again. The completed set
    // must hold each number once and in order.
    EXPECT_EQ(pools.offer("A", sChunk(2, 24, true).get(), &set, t), Offer::Taken);
    EXPECT_EQ(pools.offer("A", sChunk(3, 24, true).get(), &set, t), Offer::Taken);
    ASSERT_EQ(pools.offer("A", sChunk(4, 4, false).get(), &set, t), Offer::Complete);
    ASSERT_EQ(set.size(), 5u);
    // The mask removes the continuation bit, so 0x83 is compared as 3; the last chunk has no such
    // bit and is 4 either way.
    for (uint8_t n = 0; n < 5; ++n) EXPECT_EQ(set[n].back() & 0x7F, n);
    // Completing a set also gives up its pool.
    EXPECT_EQ(pools.count(), 0u);
}

TEST(ServerPools, AStalledSetIsForgottenByTimeWhateverOthersSend)
{
    aServerPools pools;
    std::vector<Bytes> set;
    const uint64_t t = 1000;
    pools.offer("A", sChunk(0, 24, true).get(), &set, t);
    const PacketPtr get = sPacket(kModule, {kScratch, 0x41, 0x20});
    // B's offers carry a later time, t + 1, but A's set is aged by its own last chunk at t.
    for (int i = 0; i < 5000; ++i) pools.offer("B", get.get(), &set, t + 1);
    EXPECT_EQ(pools.count(), 1u) << "another client's traffic does not age A's set";
    // The bound itself still counts as in time: the set stays at exactly aSERVER_POOL_IDLE_MS and
    // goes one millisecond later.
    pools.age(t + aSERVER_POOL_IDLE_MS);
    EXPECT_EQ(pools.count(), 1u);
    pools.age(t + aSERVER_POOL_IDLE_MS + 1);
    EXPECT_EQ(pools.count(), 0u) << "idle for longer than the bound";
}

TEST(ServerPools, AClientHoldsOnlyAFewSetsAndLosesThemWhenItGoes)
{
    aServerPools pools;
    std::vector<Bytes> set;
    using Offer = aServerPools::Offer;
    // Sets of one client told apart by their specifier byte.
    auto opener = [](uint8_t specifier) {
        // 28 bytes make a full chunk, so with the continuation bit and sequence 0 it opens a new
        // set.
        Bytes data(28, 0x55);
        data[0] = kScratch;
        data[1] = 0x84;
        data[2] = specifier;
        data[27] = 0x80; // sequence 0, more follow
        return sPacket(kModule, data);
    };
    // Fills the client's allowance with specifiers counted up from 0x20. They stay clear of the
    // 0x30 used next as long as the limit is at most 16.
    for (uint8_t i = 0; i < aSERVER_POOLS_PER_CLIENT; ++i)
        EXPECT_EQ(pools.offer("A", opener(uint8_t(0x20 + i)).get(), &set, 1), Offer::Taken);
    EXPECT_EQ(pools.offer("A", opener(0x30).get(), &set, 1), Offer::NotTaken)
        << "one more set of the same client passes unpooled";
    EXPECT_EQ(pools.offer("B", opener(0x30).get(), &set, 1), Offer::Taken)
        << "another client is not held back by A's";
    // All of A's sets go at once, leaving only the one B opened.
    pools.dropClient("A");
    EXPECT_EQ(pools.count(), 1u);
}

TEST(ServerBatch, SamplesGoOutInBatchesOfAtMost4095Bytes)
{
    const std::string endpoint = aServer_PrivateEndpoint("test-batch");
    zsock_t* consumer = aServer_NewPairEnd(endpoint, true);
    aServerBatch batch;
    batch.producer = aServer_NewPairEnd(endpoint, false);
    ASSERT_TRUE(consumer && batch.producer);

    Bytes sent;
    // 200 samples of 30 bytes each, header included, make 6000 bytes, more than a single batch can
    // hold.
    for (int i = 0; i < 200; ++i) {
        Bytes data = {kScratch, 0x01, 0x40, 1};
        // The resize fills only the new bytes, so the four header bytes stay and the rest carry i.
        // A lost, repeated or reordered sample therefore shows in the final comparison.
        data.resize(28, uint8_t(i));
        const PacketPtr sample = sPacket(kModule, data);
        EXPECT_TRUE(aServer_StreamingPacketFilter(sample.get(), &batch)) << "consumed";
        sent += Bytes{kModule, 28} + data;
    }
    const PacketPtr reply = sPacket(kModule, {kScratch, 0x01, 0x00, 5});
    // False means the filter leaves the packet to its caller. This reply has 0x00 in the third
    // byte where the samples have 0x40.
    EXPECT_FALSE(aServer_StreamingPacketFilter(reply.get(), &batch)) << "a reply passes";
    const PacketPtr heartbeat = sPacket(kModule, {0, 1});
    EXPECT_FALSE(aServer_StreamingPacketFilter(heartbeat.get(), &batch));

    Bytes received;
    // Makes zframe_recv return null after a second without data, so a lost batch fails the test
    // instead of hanging it.
    zsock_set_rcvtimeo(consumer, 1000);
    // Counts bytes and not frames, because the test does not fix how the samples are divided into
    // batches. At most 136 samples fit in one, so at least two frames arrive.
    while (received.size() < sent.size()) {
        zframe_t* frame = zframe_recv(consumer);
        ASSERT_NE(frame, nullptr) << "got " << received.size() << " of " << sent.size();
        EXPECT_TRUE(aServer_IsBatchFrame(zframe_data(frame), zframe_size(frame)));
        received += Bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
        zframe_destroy(&frame);
    }
    EXPECT_EQ(received, sent);
    aServer_CloseSocket(&batch.producer);
    aServer_CloseSocket(&consumer);
}

// A client stream connected to a plain ROUTER standing in for the server.
struct ClientStreamTest : ::testing::Test {
    zsock_t* router = nullptr;
    aStreamRef stream = nullptr;
    zframe_t* client = nullptr; // the stream's identity at the router
    int port = 0;

    // The router is bound first, because creating a client stream fails when no server answers.
    // The wildcard lets the system choose a port, which bindRouter stores for the connection.
    void SetUp() override
    {
        ASSERT_TRUE(bindRouter("tcp://127.0.0.1:*"));
        ASSERT_EQ(aStream_CreateClient(htonl(INADDR_LOOPBACK), uint16_t(port), &stream), aErrNone);
    }
    // Used by SetUp and again by the test that brings the server back. The port is stored only
    // after a successful bind, so a failure leaves the earlier one in place.
    bool bindRouter(const char* endpoint)
    {
        router = zsock_new(ZMQ_ROUTER);
        if (!router) return false;
        // Without lingering, destroying the router drops unsent frames at once and does not hold
        // up the end of the test.
        zsock_set_linger(router, 0);
        zsock_set_rcvtimeo(router, 2000);
        // zsock_bind takes a printf format, so the endpoint goes in as an argument. For a tcp
        // endpoint it returns the port number, and -1 on failure.
        const int bound = zsock_bind(router, "%s", endpoint);
        if (bound > 0) port = bound;
        return bound > 0;
    }
    // gtest calls this even when an assertion in SetUp failed, so any of the handles may still be
    // null; the czmq destroy functions accept that.
    void TearDown() override
    {
        if (stream) aStream_Destroy(&stream);
        zframe_destroy(&client);
        zsock_destroy(&router);
    }
    // The next frame the stream sent, as the router sees it.
    Bytes receive()
    {
        zmsg_t* msg = zmsg_recv(router);
        // A ROUTER puts the sender's identity before the content, so a good message has two
        // frames. Anything else, including null after the 2-second timeout, gives an empty result.
        if (!msg || zmsg_size(msg) != 2) {
            zmsg_destroy(&msg);
            return {};
        }
        // The previous identity is freed before the new one replaces it. A stream that has
        // reconnected may have a different one, so the newest is kept for send().
        zframe_destroy(&client);
        client = zmsg_pop(msg);
        zframe_t* f = zmsg_pop(msg);
        Bytes bytes(zframe_data(f), zframe_data(f) + zframe_size(f));
        zframe_destroy(&f);
        zmsg_destroy(&msg);
        return bytes;
    }
    // Needs the identity stored by receive(), so a test has to take in a frame from the stream
    // before it can send one back.
    void send(const Bytes& frame)
    {
        // ZFRAME_REUSE keeps the identity for later sends, where zframe_send would otherwise
        // destroy it. ZFRAME_MORE joins the next frame to the same message, which the router uses
        // to find the peer.
        zframe_send(&client, router, ZFRAME_MORE | ZFRAME_REUSE);
        zframe_t* f = zframe_new(frame.data(), frame.size());
        zframe_send(&f, router, 0);
    }
    // Reads n bytes, waiting for them with a bound.
    Bytes read(size_t n)
    {
        Bytes out(n);
        aErr e = aErrNotReady;
        // Retries only while the stream is not ready. The result of awaitTrue is not needed: after
        // a timeout e is still aErrNotReady, and the caller gets an empty vector.
        awaitTrue([&] { return (e = aStream_Read(stream, out.data(), n)) != aErrNotReady; });
        return e == aErrNone ? out : Bytes{};
    }
};

TEST_F(ClientStreamTest, ReadingWithNothingSentIsNotReadyAfterTheIdleBound)
{
    uint8_t byte = 0;
    const uint64_t start = aTime_GetMSTicks();
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    const uint64_t waited = aTime_GetMSTicks() - start;
    // A lower bound of 80 percent of the idle wait shows that the read waited, with some tolerance
    // for timer resolution.
    EXPECT_GE(waited, uint64_t(aSTREAM_IDLE_WAIT_MS * 8 / 10));
    EXPECT_LT(waited, 1000u);
}

TEST_F(ClientStreamTest, EachPacketWrittenBecomesOneFrame)
{
    // The first write ends one byte short of the 4-byte packet 4 2 0xF1 9. The second brings that
    // 9 and the whole second packet, so the stream has to find both boundaries from the length
    // bytes.
    const Bytes two = {4, 2, 0xF1, 9, 0xAD, 0}; // two packets in one (pooled) write
    ASSERT_EQ(aStream_Write(stream, two.data(), 3), aErrNone) << "an unfinished packet waits";
    ASSERT_EQ(aStream_Write(stream, two.data() + 3, 3), aErrNone);
    EXPECT_EQ(receive(), (Bytes{4, 2, 0xF1, 9}));
    EXPECT_EQ(receive(), (Bytes{0xAD, 0}));
}

TEST_F(ClientStreamTest, FramesFromTheServerAreCheckedThenReadByteByByte)
{
    const Bytes hello = {0xAD, 0};
    // The stream speaks first so that receive() learns its identity, which send() needs.
    ASSERT_EQ(aStream_Write(stream, hello.data(), hello.size()), aErrNone);
    ASSERT_EQ(receive(), hello);
    send({4, 1, 0xF1, 6, 0}); // a batch of two records
    send({4, 5, 0xF1});       // length byte beyond the frame: dropped
    send({4, 0});
    // The five bytes of the batch come first. The next two must be 4 0, which shows that nothing
    // of the dropped frame entered the stream.
    EXPECT_EQ(read(5), (Bytes{4, 1, 0xF1, 6, 0}));
    EXPECT_EQ(read(2), (Bytes{4, 0}));
}

TEST_F(ClientStreamTest, ReportsAConnectionErrorWhileTheServerIsGoneAndConnectsWhenItIsBack)
{
    const Bytes hello = {0xAD, 0};
    ASSERT_EQ(aStream_Write(stream, hello.data(), hello.size()), aErrNone);
    ASSERT_EQ(receive(), hello);
    // The identity belongs to the connection that ends here. Destroying the router then closes the
    // port the stream is connected to.
    zframe_destroy(&client);
    zsock_destroy(&router);
    uint8_t byte = 0;
    EXPECT_TRUE(awaitTrue([&] { return aStream_Read(stream, &byte, 1) == aErrConnection; }));
    EXPECT_NE(aStream_Write(stream, hello.data(), hello.size()), aErrNone) << "sent while down";
    // Another server on the same port: the reader makes the connection again (at most once
    // a second), and frames go both ways on it.
    const std::string again = "tcp://127.0.0.1:" + std::to_string(port);
    // Bound to the same port as before, since the existing stream is to reconnect by itself and is
    // not created anew.
    ASSERT_TRUE(bindRouter(again.c_str()));
    // The result of the read is ignored, as the read is there only to drive the reconnection; the
    // first write that succeeds shows that the connection is back.
    EXPECT_TRUE(awaitTrue(
        [&] {
            aStream_Read(stream, &byte, 1);
            return aStream_Write(stream, hello.data(), hello.size()) == aErrNone;
        },
        std::chrono::seconds(10)));
    // Besides checking the content, this stores the identity of the new connection, without which
    // the send below would not reach the stream.
    EXPECT_EQ(receive(), hello);
    send({4, 0});
    EXPECT_EQ(read(2), (Bytes{4, 0}));
}

TEST(ClientStream, ConnectingToNoServerFails)
{
    // Binding to the wildcard finds a port that is free, and closing the socket leaves it without
    // a listener.
    zsock_t* probe = zsock_new(ZMQ_ROUTER);
    const int port = zsock_bind(probe, "tcp://127.0.0.1:*");
    zsock_destroy(&probe); // a port nobody listens on now
    aStreamRef stream = nullptr;
    const uint64_t start = aTime_GetMSTicks();
    EXPECT_EQ(aStream_CreateClient(htonl(INADDR_LOOPBACK), uint16_t(port), &stream),
              aErrConnection);
    EXPECT_EQ(stream, nullptr);
    // The attempt has to give up within its own connect limit; the extra second allows for a slow
    // machine.
    EXPECT_LT(aTime_GetMSTicks() - start, uint64_t(aSTREAM_CLIENT_CONNECT_MS + 1000));
}

// Atomic because it is changed inside a signal handler and read by the test.
std::atomic<int> gProgramInterrupts{0};
void sProgramHandler(int)
{
    ++gProgramInterrupts;
}

TEST(InterruptHandler, PassesAnInterruptCzmqCaughtOnToTheProgramOnce)
{
    // Lets czmq install its signal handlers, so that the query below can find out which function
    // it uses for SIGINT.
    zsys_init();
    struct sigaction czmq = {}, mine = {}, before = {}, now = {};
    sigaction(SIGINT, nullptr, &czmq);
    if (czmq.sa_handler == SIG_DFL || czmq.sa_handler == SIG_IGN)
        GTEST_SKIP() << "czmq catches no interrupts here";
    // As if the program had installed its handler before czmq installed its own.
    zsys_handler_reset();
    mine.sa_handler = sProgramHandler;
    sigemptyset(&mine.sa_mask);
    // `before` keeps the handler that was in place without czmq's, for putting back at the end.
    sigaction(SIGINT, &mine, &before);
    // czmq's handler now lies over the program's, so the next SIGINT reaches czmq first.
    zsys_handler_set(czmq.sa_handler);

    // raise returns only after the handler has run, so the flag can be checked straight away.
    raise(SIGINT);
    ASSERT_TRUE(zsys_interrupted);
    EXPECT_EQ(gProgramInterrupts, 0) << "czmq caught it";
    zSysInterruptHandler_process();
    EXPECT_EQ(gProgramInterrupts, 1);
    // The interrupt has already been handed over, so a second call must not count it again.
    zSysInterruptHandler_process();
    EXPECT_EQ(gProgramInterrupts, 1) << "passed on once";
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, czmq.sa_handler) << "czmq's handler is back";

    // Left set, the flag would make later czmq calls in this process behave as if interrupted.
    zsys_interrupted = 0;
    // The same order as in the set-up: czmq's handler comes off, the earlier handler goes back,
    // and czmq's is installed on top, so that czmq again has the earlier one to return to.
    zsys_handler_reset();
    sigaction(SIGINT, &before, nullptr);
    zsys_handler_set(czmq.sa_handler);
}

} // namespace
