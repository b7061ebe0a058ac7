// HTTP GET over libcurl for the update server client. One easy handle per request, so a
// request may run on a worker thread while the main thread does other work.
#ifndef UPDATER_HTTP_REQUEST_H
#define UPDATER_HTTP_REQUEST_H

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

// Largest answer accepted: no firmware file comes near it, and it keeps a misbehaving
// server from making the body grow without bound.
constexpr size_t HTTP_MAX_RESPONSE_BYTES = 256u * 1024u * 1024u;
// A transfer that moves less than HTTP_MIN_BYTES_PER_SECOND on average over a window of
// HTTP_PACE_WINDOW_SECONDS is abandoned, so a server that trickles never holds a run.
constexpr long HTTP_PACE_WINDOW_SECONDS = 60;
constexpr long HTTP_MIN_BYTES_PER_SECOND = 1024;
constexpr long HTTP_CONNECT_TIMEOUT_SECONDS = 30;

// The bounds of one request. Beside the pace, every request has an overall deadline: the
// time to connect, one window, and the largest answer at the lowest pace.
struct HTTPLimits {
    long connectSeconds = HTTP_CONNECT_TIMEOUT_SECONDS;
    long paceWindowSeconds = HTTP_PACE_WINDOW_SECONDS;
    long minBytesPerSecond = HTTP_MIN_BYTES_PER_SECOND;

    long deadlineSeconds(size_t maxBytes) const
    {
        const long rate = minBytesPerSecond > 0 ? minBytesPerSecond : 1;
        return connectSeconds + paceWindowSeconds + static_cast<long>(maxBytes / rate);
    }
};
// Names a PEM file of certificate authorities that libcurl uses as its CA bundle.
constexpr const char* HTTP_CA_BUNDLE_VARIABLE = "UPDATER_CA_BUNDLE";

class HTTPResponse {
public:
    explicit HTTPResponse(const std::string& request) : request(request) {}

    const char* get_request() const { return request.c_str(); }
    // Writable: the answer parsers cut the body into lines in place.
    char* get_response() { return &response[0]; }
    const std::string& body() const { return response; }
    long get_status() const { return status; }

    // Appends to the body; false (nothing appended) when the body would pass `limit`.
    bool process(const char* bytes, size_t count, size_t limit = HTTP_MAX_RESPONSE_BYTES);
    void set_status(long code) { status = code; }

private:
    std::string request;
    long status = 0;
    std::string response;
};

// A failed request: what() is libcurl's short text for the code (as the log shows it);
// reason() says what failed and why for a person, naming the server ("Could not connect to
// 127.0.0.1:1: Connection refused", a certificate that does not verify, ...).
class HTTPError : public std::runtime_error {
public:
    HTTPError(const std::string& what, const std::string& reason)
        : std::runtime_error(what), m_reason(reason)
    {
    }
    const std::string& reason() const { return m_reason; }

private:
    std::string m_reason;
};

class HTTPRequest {
public:
    // The request URL: the base URL, then "?" and "key=value&" for every parameter in
    // ascending key order; nothing is percent-encoded.
    static std::string BuildURL(const std::string& baseURL,
                                const std::map<std::string, std::string>& parameters);

    // The text with every byte other than letters, digits and "-._~" written as %XX, for a
    // value that must stay one value of the query (one taken from a server's answer).
    static std::string Escape(const std::string& text);

    // "host:port" of a URL (the scheme's port when it names none); the URL when it does not
    // parse.
    static std::string HostAndPort(const std::string& url);

    // Performs the request and returns the answer with its HTTP status. Throws HTTPError
    // (a std::runtime_error with libcurl's text) on any failure: no handle, connection, TLS,
    // time-out, an answer slower than the limits' pace (its reason names the bytes and the
    // time), the overall deadline, or an answer larger than maxBytes.
    static HTTPResponse GET(const std::string& baseURL,
                            const std::map<std::string, std::string>& parameters,
                            size_t maxBytes = HTTP_MAX_RESPONSE_BYTES,
                            const HTTPLimits& limits = HTTPLimits());
};

#endif
