// A one-connection HTTP peer on 127.0.0.1 for client tests: it accepts one connection,
// records the request head exactly as sent and answers with canned bytes (or closes without
// answering when they are empty). Every wait is bounded; the thread is joined on
// destruction.
#ifndef TESTS_APP_CANNED_SERVER_H
#define TESTS_APP_CANNED_SERVER_H

#include <string>
#include <thread>

class CannedServer {
public:
    explicit CannedServer(std::string answer);
    ~CannedServer();

    // Base URL for the client: http://127.0.0.1:PORT/cgi/u
    std::string url() const;
    // The request line of what the client sent ("" when nothing came).
    std::string requestLine();

    // An HTTP/1.0 answer with this status and body.
    static std::string Answer(int status, const std::string& body);

private:
    void serve();

    std::string m_answer;
    std::string m_request;
    int m_listenFd = -1;
    int m_port = 0;
    std::thread m_thread;
};

#endif
