// The client against a canned peer on loopback: the exact request each operation sends and
// how it treats status codes, status lines and broken connections.
#include "CannedServer.h"
#include "HTTPRequest.h"
#include "LogCapture.h"
#include "LoopbackPort.h"
#include "TestSupport.h"
#include "UpdateServerRequest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Status 200 gets an answer past the HTTP check, so the outcome then rests on the first line of
// the body.
std::string okAnswer(const std::string& body)
{
    return CannedServer::Answer(200, body);
}

TEST(HTTPRequestURL, ParametersInKeyOrderEachFollowedByAmpersand)
{
    // The parameters are given as rv, op and come out as op, rv: the key order decides, not the
    // order of writing.
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {{"rv", "2"}, {"op", "hi"}}),
              "http://h/cgi/u?op=hi&rv=2&");
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {}), "http://h/cgi/u");
    // Values go into the URL unchanged, neither escaping the space nor touching %20, so callers
    // must escape them first. Capital B sorts before lower-case f.
    EXPECT_EQ(HTTPRequest::BuildURL("u", {{"fp", "1%202"}, {"B", "x y"}}), "u?B=x y&fp=1%202&");
}

TEST(UpdateServerExchange, EachOperationSendsItsExactRequestAndParsesTheAnswer)
{
    {
        // Each block has its own server, so requestLine() can only show the request of the one
        // call made there.
        CannedServer server(okAnswer("ok hello\n"));
        EXPECT_TRUE(UpdateServerRequest::ping(server.url().c_str()));
        EXPECT_EQ(server.requestLine(), "GET /cgi/u?op=hi&rv=2& HTTP/1.1");
    }
    {
        CannedServer server(okAnswer("ok\n4711\nfw-abc\r\n"));
        std::string build, firmware;
        EXPECT_TRUE(
            UpdateServerRequest::QueryBuild(0x40F5849A, build, firmware, server.url().c_str()));
        // The serial number is sent as upper-case hex without a prefix, padded to eight digits:
        // 0xA further down becomes 0000000A.
        EXPECT_EQ(server.requestLine(), "GET /cgi/u?op=qu&sn=40F5849A& HTTP/1.1");
        EXPECT_EQ(build, "4711");
        // The carriage return before the last line feed is not part of the firmware name.
        EXPECT_EQ(firmware, "fw-abc");
    }
    {
        CannedServer server(okAnswer("ok\nQUJD\n"));
        std::string payload = "old";
        EXPECT_TRUE(UpdateServerRequest::GetBuild(0xA, "fw-abc", "4711", payload,
                                                  server.url().c_str(), true));
        EXPECT_EQ(server.requestLine(),
                  "GET /cgi/u?bld=4711&fw=fw-abc&no_cal=true&op=bird&sn=0000000A& HTTP/1.1");
        // The payload is handed over as the Base64 text it arrived in; GetBuild does not turn QUJD
        // into ABC.
        EXPECT_EQ(payload, "QUJD");
    }
    {
        CannedServer server(okAnswer("ok\n"));
        std::string payload = "old";
        EXPECT_TRUE(
            UpdateServerRequest::GetBuild(0xA, "f", "1", payload, server.url().c_str(), false));
        EXPECT_EQ(server.requestLine(),
                  "GET /cgi/u?bld=1&fw=f&no_cal=false&op=bird&sn=0000000A& HTTP/1.1");
        EXPECT_EQ(payload, "") << "a missing payload line still clears the payload";
    }
    {
        CannedServer server(okAnswer("ok\n100;2.1.0\n101;2.2.0\n"));
        // The stale entry must be gone afterwards, which shows that the list is replaced and not
        // merged.
        UpdateServerRequest::BuildMap builds{{"stale", "x"}};
        EXPECT_TRUE(UpdateServerRequest::GetBuildList(0x2181F0EE, builds, server.url().c_str()));
        EXPECT_EQ(server.requestLine(), "GET /cgi/u?op=builds&sn=2181F0EE& HTTP/1.1");
        EXPECT_EQ(builds, (UpdateServerRequest::BuildMap{{"100", "2.1.0"}, {"101", "2.2.0"}}));
    }
    {
        CannedServer server(okAnswer("ok\n40F5849A\n0x10\n"));
        const uint32_t fingerprint[4] = {1, 2, 3, 4};
        uint32_t serial = 0, build = 0;
        EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &build,
                                                         server.url().c_str()));
        // The four fingerprint words are written as eight hex digits each and joined by %20. The
        // separator has to be escaped already at this point, because building the URL does not
        // escape values.
        EXPECT_EQ(server.requestLine(),
                  "GET /cgi/u?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix& "
                  "HTTP/1.1");
        EXPECT_EQ(serial, 0x40F5849Au);
        // The two numbers are read differently: the serial is hex without a prefix, while the
        // build follows its 0x prefix, so 0x10 is 16.
        EXPECT_EQ(build, 16u);
    }
}

// Each failing answer makes every operation return false and leaves its outputs alone (the
// build list is emptied before asking).
TEST(UpdateServerExchange, FailingAnswersGiveFalseWithoutParsing)
{
    // Most bodies here carry a well-formed build entry after the status line, so an operation that
    // parsed before checking would show it in its outputs. The last answer announces 100 bytes but
    // sends 7, and although it starts with a valid ok line it must count as a failure.
    const std::string answers[] = {
        CannedServer::Answer(404, "ok\n100;2.1.0\n"), // status decides before the body
        CannedServer::Answer(500, "ok\n100;2.1.0\n"),
        okAnswer("OK\n100;2.1.0\n"), // status line in capitals
        okAnswer(""),                // empty body
        okAnswer("error unknown device\n"),
        "",                                                       // connection closed, no answer
        "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nok\n100;", // cut short
    };
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer);
        {
            // A new server is started for every call, since each operation needs the same canned
            // answer again.
            CannedServer server(answer);
            UpdateServerRequest::BuildMap builds{{"stale", "x"}};
            EXPECT_FALSE(UpdateServerRequest::GetBuildList(1, builds, server.url().c_str()));
            EXPECT_TRUE(builds.empty());
        }
        {
            CannedServer server(answer);
            // The outputs start with recognisable values, so a write on the failing path would be
            // noticed.
            std::string build = "b", firmware = "f";
            EXPECT_FALSE(UpdateServerRequest::QueryBuild(1, build, firmware, server.url().c_str()));
            EXPECT_EQ(build, "b");
            EXPECT_EQ(firmware, "f");
        }
        {
            CannedServer server(answer);
            std::string payload = "p";
            EXPECT_FALSE(
                UpdateServerRequest::GetBuild(1, "f", "1", payload, server.url().c_str(), false));
            EXPECT_EQ(payload, "p");
        }
        {
            CannedServer server(answer);
            const uint32_t fingerprint[4] = {1, 2, 3, 4};
            uint32_t serial = 5, build = 6;
            EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &build,
                                                              server.url().c_str()));
            EXPECT_EQ(serial, 5u);
            EXPECT_EQ(build, 6u);
        }
        {
            CannedServer server(answer);
            EXPECT_FALSE(UpdateServerRequest::ping(server.url().c_str()));
        }
    }
}

TEST(UpdateServerExchange, ValuesFromAnAnswerStayOneValueOfTheNextRequest)
{
    EXPECT_EQ(HTTPRequest::Escape("fw-abc.1_~"), "fw-abc.1_~");
    EXPECT_EQ(HTTPRequest::Escape("a&op=del b#/?%"), "a%26op%3Ddel%20b%23%2F%3F%25");

    CannedServer server(okAnswer("ok\nQUJD\n"));
    std::string payload;
    EXPECT_TRUE(UpdateServerRequest::GetBuild(0xA, "x&op=del", "1&sn=0", payload,
                                              server.url().c_str(), false));
    EXPECT_EQ(server.requestLine(), "GET /cgi/u?bld=1%26sn%3D0&fw=x%26op%3Ddel&no_cal=false&"
                                    "op=bird&sn=0000000A& HTTP/1.1");
}

TEST(UpdateServerExchange, OnlyHttpAndHttpsAreSpoken)
{
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("answer"), "ok\n2\n");
    for (const std::string& url :
         {"file://" + dir.file("answer"), std::string("ftp://127.0.0.1:1/"),
          std::string("gopher://127.0.0.1:1/")}) {
        testsupport::LogCapture log(DEBUG_ServerComm);
        EXPECT_FALSE(UpdateServerRequest::ping(url.c_str())) << url;
        EXPECT_NE(log.text().find("ping ==> [Unsupported protocol]"), std::string::npos)
            << log.text();
    }
}

TEST(UpdateServerExchange, UnreachableServerIsLoggedAndFalse)
{
    testsupport::LogCapture log(DEBUG_ServerComm);
    EXPECT_FALSE(UpdateServerRequest::ping(testsupport::closedServerURL().c_str()));
    const std::string text = log.text();
    // The match stops at the colon before the port, so the test does not depend on which closed
    // port was picked.
    EXPECT_NE(text.find("GET(http://127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find("ping ==> [Couldn't connect to server]"), std::string::npos) << text;
}

TEST(UpdateServerExchange, FailureLogsNameTheOperation)
{
    testsupport::LogCapture capture(DEBUG_ServerComm);
    // Kept outside the blocks because the third server is already gone when the log is checked,
    // and its URL is part of the expected message.
    std::string url;
    {
        CannedServer server(CannedServer::Answer(404, "gone"));
        EXPECT_FALSE(UpdateServerRequest::ping(server.url().c_str()));
    }
    {
        CannedServer server(CannedServer::Answer(503, "busy"));
        std::string b, f;
        EXPECT_FALSE(UpdateServerRequest::QueryBuild(2, b, f, server.url().c_str()));
    }
    {
        CannedServer server(okAnswer("nope\n"));
        url = server.url();
        UpdateServerRequest::BuildMap builds;
        EXPECT_FALSE(UpdateServerRequest::GetBuildList(3, builds, url.c_str()));
    }
    const std::string log = capture.text();
    // An HTTP error is logged with its status and body, while an answer with status 200 but a
    // refused status line is logged with the full request URL instead. Ping is spelled in capitals
    // here but in lower case when the connection itself fails.
    EXPECT_NE(log.find("PING ==> [404] [gone]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("QueryBuild ==> [503] [busy]\n"), std::string::npos) << log;
    EXPECT_NE(
        log.find("ServerCommClass: GetBuildList failed [" + url + "?op=builds&sn=00000003&]\n"),
        std::string::npos)
        << log;
}

TEST(HTTPRequestLimits, AnswerLargerThanTheCeilingIsRefused)
{
    // 5000 bytes lie above the 4096 ceiling used below, and the last block raises the ceiling to
    // exactly the body size.
    const std::string body(5000, 'a');
    {
        CannedServer server(CannedServer::Answer(200, body)); // announced length too large
        EXPECT_THROW(HTTPRequest::GET(server.url(), {}, 4096), std::runtime_error);
    }
    {
        // No length announced: refused while arriving.
        CannedServer server("HTTP/1.0 200 OK\r\n\r\n" + body);
        EXPECT_THROW(HTTPRequest::GET(server.url(), {}, 4096), std::runtime_error);
    }
    {
        CannedServer server("HTTP/1.0 200 OK\r\n\r\n" + body);
        // The ceiling is inclusive: a body of exactly that many bytes is accepted, even without an
        // announced length.
        HTTPResponse response = HTTPRequest::GET(server.url(), {}, body.size());
        EXPECT_EQ(response.get_status(), 200);
        EXPECT_EQ(response.body(), body);
    }
}

// A peer that answers with a long announced body and then sends two bytes a second until
// the client goes (at most kTrickleMs).
class TricklingServer {
public:
    TricklingServer()
    {
        m_listenFd = testsupport::listenLoopback(1, &m_port);
        if (m_listenFd >= 0) m_thread = std::thread(&TricklingServer::serve, this);
    }
    ~TricklingServer()
    {
        if (m_thread.joinable()) m_thread.join();
        if (m_listenFd >= 0) ::close(m_listenFd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/cgi/u"; }

private:
    static constexpr int kTrickleMs = 20000;
    void serve()
    {
        pollfd p{m_listenFd, POLLIN, 0};
        if (::poll(&p, 1, kTrickleMs) != 1) return;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd q{fd, POLLIN, 0};
            const ssize_t n =
                ::poll(&q, 1, kTrickleMs) == 1 ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n";
        bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        for (int waited = 0; open && waited < kTrickleMs; waited += 1000) {
            open = ::send(fd, "ab", 2, MSG_NOSIGNAL) > 0;
            // Ends early when the client closes (end of file).
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 1000) == 1 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
        }
        ::close(fd);
    }
    int m_listenFd = -1;
    int m_port = 0;
    std::thread m_thread;
};

// A server that keeps the connection alive but trickles is given up at the end of the first
// window below the pace, with a reason that says so; a prompt answer passes the same limits.
TEST(HTTPRequestLimits, AnswerSlowerThanThePaceEndsWithItsReason)
{
    HTTPLimits limits;
    limits.paceWindowSeconds = 2;
    limits.minBytesPerSecond = 1024;
    {
        TricklingServer server;
        const auto start = std::chrono::steady_clock::now();
        try {
            HTTPRequest::GET(server.url(), {}, HTTP_MAX_RESPONSE_BYTES, limits);
            ADD_FAILURE() << "the trickle was accepted";
        } catch (const HTTPError& e) {
            EXPECT_EQ(e.reason().rfind("The answer from 127.0.0.1:", 0), 0u) << e.reason();
            EXPECT_NE(e.reason().find(" came too slowly: "), std::string::npos) << e.reason();
            EXPECT_NE(e.reason().find(" bytes in 2 s, less than 1024 bytes a second"),
                      std::string::npos)
                << e.reason();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(10));
    }
    const std::string body(10000, 'b');
    CannedServer prompt(CannedServer::Answer(200, body));
    EXPECT_EQ(HTTPRequest::GET(prompt.url(), {}, HTTP_MAX_RESPONSE_BYTES, limits).body(), body);
}

TEST(HTTPRequestLimits, ResponseBodyNeverPassesItsCeiling)
{
    HTTPResponse response("u");
    // The third argument is the ceiling for the whole body, not for one piece. With 5: 3 bytes
    // fit, 3 more would make 6 and are refused without storing any part, 2 make exactly 5, and one
    // more is refused.
    EXPECT_TRUE(response.process("abc", 3, 5));
    EXPECT_FALSE(response.process("abc", 3, 5));
    EXPECT_TRUE(response.process("ab", 2, 5));
    EXPECT_FALSE(response.process("a", 1, 5));
    EXPECT_EQ(response.body(), "abcab");
}

TEST(UpdateServerExchange, DebugLogTracesReceptionAndParsing)
{
    testsupport::LogCapture capture(DEBUG_ServerComm);
    {
        CannedServer server(okAnswer("ok\n100;2.1.0\n"));
        UpdateServerRequest::BuildMap builds;
        EXPECT_TRUE(UpdateServerRequest::GetBuildList(1, builds, server.url().c_str()));
    }
    {
        CannedServer server(okAnswer("ok\n40F5849A\n0x10\n"));
        const uint32_t fingerprint[4] = {1, 2, 3, 4};
        uint32_t serial = 0, build = 0;
        EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &build,
                                                         server.url().c_str()));
    }
    const std::string log = capture.text();
    // The body is 13 bytes long and is expected to arrive in one piece. The trace pads it on the
    // left to a width of 100, here with 87 spaces, so the expected text is computed from the size.
    const std::string chunk = "ok\n100;2.1.0\n";
    const std::string expected[] = {
        "rcv_data called (..., 1, " + std::to_string(chunk.size()) + ", ",
        "[" + std::string(100 - chunk.size(), ' ') + chunk + "]\n",
        "rcv_data returns " + std::to_string(chunk.size()) + "\n",
        "GetBuildList processing entry: [100;2.1.0]\n",
        "GetBuildList [100][2.1.0]\n",
        "GetRecoveryInfo [ok][40F5849A][0x10]\n",
    };
    // Each text is searched for on its own, so their order in the log is not checked.
    for (const std::string& e : expected)
        EXPECT_NE(log.find(e), std::string::npos) << e << "\n---\n" << log;
}

} // namespace
