// The update server: name, connection, certificate and the ping, each its own line so that
// the first thing that fails is the one named. Only the URL of the command line (or the
// default) is contacted.
#include "DoctorChecks.h"

#include "UpdateServerRequest.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The bound applies to each address, not to the whole attempt: a host with three silent addresses
// can take 15 seconds.
const int kConnectTimeoutMs = 5000;
const char* const kCaBundleVariable = "UPDATER_CA_BUNDLE";

struct UrlParts {
    std::string scheme, host, port;
};

// Splits url with libcurl's parser and fills parts only on success; on failure parts is left as it
// was.
bool sSplitUrl(const std::string& url, UrlParts& parts)
{
    CURLU* parsed = curl_url();
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    const bool ok = parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                    curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                    curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                    curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    // The strings are copied here because libcurl's own buffers are freed just below.
    if (ok) parts = UrlParts{scheme, host, port};
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    // A bracketed IPv6 literal is looked up without its brackets.
    if (ok && parts.host.size() > 2 && parts.host.front() == '[')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    return ok;
}

// Connects to one of the addresses within the bound; the last reason when none answers.
bool sConnect(const addrinfo* list, std::string& why)
{
    for (const addrinfo* a = list; a; a = a->ai_next) {
        // A non-blocking socket makes connect return at once, so the wait can be bounded by poll
        // and not by the system's much longer connection timeout.
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        int error = 0;
        // A result of 0 means the connection was made immediately; error is then still 0 and the
        // wait is skipped. An error other than EINPROGRESS is final for this address.
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd p = {fd, POLLOUT, 0};
                // The socket turns writable when the attempt ends, whether it worked or not, so
                // poll alone does not prove a connection. SO_ERROR holds the outcome and
                // overwrites the EINPROGRESS in error: 0 when connected, ECONNREFUSED for a closed
                // port.
                const int n = ::poll(&p, 1, kConnectTimeoutMs);
                socklen_t length = sizeof error;
                if (n == 0)
                    error = ETIMEDOUT;
                else if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = errno;
            }
        }
        ::close(fd);
        // The first address that answers settles it. Otherwise why is replaced on each round, so
        // the caller gets the reason of the last address tried.
        if (error == 0) return true;
        why = std::strerror(error);
    }
    return false;
}

// The CA bundle the HTTP layer verifies with: UPDATER_CA_BUNDLE, else libcurl's own.
std::string sCaBundle()
{
    const char* variable = std::getenv(kCaBundleVariable);
    // A variable that is set but empty counts as unset.
    if (variable && *variable) return std::string(variable) + " (from " + kCaBundleVariable + ")";
    std::string bundle = "the system's certificates";
    CURL* curl = curl_easy_init();
    char* path = nullptr;
    // The path is null when libcurl has no default bundle file; the general wording then stays.
    // The path is copied into bundle before the handle is cleaned up, and it is libcurl's, so it
    // is not freed here.
    if (curl && curl_easy_getinfo(curl, CURLINFO_CAINFO, &path) == CURLE_OK && path) bundle = path;
    if (curl) curl_easy_cleanup(curl);
    return bundle;
}

// Judges by the wording of the failure, with case mattering. A change to the messages of the HTTP
// layer can therefore move a failure from the certificate line to the ping line.
bool sIsTlsFailure(const std::string& why)
{
    return why.find("certificate") != std::string::npos || why.find("TLS") != std::string::npos;
}

} // namespace

// Goes from URL to name, connection, certificate and ping, and returns at the first step that
// rules out the next ones. The connection is tried separately before the ping, so that an
// unreachable host is told apart from a server that accepts connections but gives no proper
// answer.
void CheckUpdateServer(DoctorReport& report, const std::string& url)
{
    UrlParts parts;
    if (!sSplitUrl(url, parts)) {
        AddCheck(report, "update server", DoctorStatus::Fail, url + " is not a URL",
                 "give the server with -u host:port or -u https://host:port/cgi/u");
        return;
    }
    const std::string where = parts.host + ":" + parts.port;
    const std::string name = "update server " + where;

    // A reserved .invalid name (the default of a build without a real server) never
    // resolves; it is not even asked for.
    const std::string invalid = ".invalid";
    // A suffix test: "updates.invalid" has 15 characters, so the comparison starts at 7 and
    // matches. The size test comes first to keep that subtraction from wrapping on short names.
    if (parts.host.size() > invalid.size() &&
        parts.host.compare(parts.host.size() - invalid.size(), invalid.size(), invalid) == 0) {
        AddCheck(report, name, DoctorStatus::Fail,
                 "the host name is a reserved .invalid name, which never resolves",
                 "give the update server with -u, or build with -DKX_SERVER_HOST=HOST");
        return;
    }
    addrinfo hints = {};
    // The family stays unspecified, so IPv4 and IPv6 addresses are both returned; fixing the
    // socket type avoids the same address coming back once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int found = ::getaddrinfo(parts.host.c_str(), parts.port.c_str(), &hints, &list);
    if (found != 0) {
        // getaddrinfo returns its own error codes, hence gai_strerror and not strerror.
        AddCheck(report, name, DoctorStatus::Fail,
                 "the host name does not resolve: " + std::string(gai_strerror(found)),
                 "check the name given with -u and this machine's DNS settings");
        return;
    }
    AddCheck(report, name, DoctorStatus::Ok, "resolves");
    std::string why;
    // sConnect walks the list, so it is freed only afterwards, and before the branch so that both
    // outcomes release it.
    const bool connected = sConnect(list, why);
    ::freeaddrinfo(list);
    if (!connected) {
        AddCheck(report, name + " connection", DoctorStatus::Fail, "no connection: " + why,
                 "check that the server runs and that no firewall or proxy is in the way");
        return;
    }
    AddCheck(report, name + " connection", DoctorStatus::Ok, "takes a connection");

    const bool https = parts.scheme == "https";
    const bool answered = UpdateServerRequest::ping(url.c_str());
    // The reason is fetched right after the ping it belongs to, and only when that ping failed.
    const std::string failure = answered ? std::string() : UpdateServerRequest::LastFailure();
    if (https) {
        const std::string bundle = sCaBundle();
        if (!answered && sIsTlsFailure(failure)) {
            AddCheck(report, name + " certificate", DoctorStatus::Fail,
                     failure + " (CA bundle " + bundle + ")",
                     std::string("if the server's certificate is issued by your own authority, "
                                 "point ") +
                         kCaBundleVariable + " at a file that holds it");
            // Stops here because the ping failed for this very reason; a ping line would report
            // the same problem twice.
            return;
        }
        AddCheck(report, name + " certificate", DoctorStatus::Ok, "verifies with " + bundle);
    }
    // Plain http comes straight here without a certificate line.
    if (answered)
        AddCheck(report, name + " ping", DoctorStatus::Ok, "answers the ping");
    else
        AddCheck(report, name + " ping", DoctorStatus::Fail,
                 "does not answer the ping: " + (failure.empty() ? "no reason given" : failure),
                 "check the URL (-u) and the server's logs");
}
