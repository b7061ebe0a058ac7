#include "HTTPRequest.h"

#include "Log.h"
#include "TextFormat.h"
#include "TransferPace.h"

#include <cctype>
#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace {

// How much of each received chunk the debug log shows.
const int kLoggedChunkBytes = 100;

struct WriteTarget {
    HTTPResponse* response;
    size_t limit;
};

void _global_init()
{
    // curl_global_init is not thread-safe; run it once before the first handle.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t _rcv_data(char* data, size_t size, size_t count, void* user)
{
    WriteTarget* target = static_cast<WriteTarget*>(user);
    const size_t bytes = size * count;
    const int shown = bytes < static_cast<size_t>(kLoggedChunkBytes) ? static_cast<int>(bytes)
                                                                     : kLoggedChunkBytes;
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%*.*s]\n",
             static_cast<int>(size), static_cast<int>(count),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(target->response)),
             kLoggedChunkBytes, shown, data);
    if (!target->response->process(data, bytes, target->limit)) {
        // A short count makes libcurl end the transfer with a write error.
        Log::log(DEBUG_ServerComm, "rcv_data refuses an answer larger than %zu bytes\n",
                 target->limit);
        return 0;
    }
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(bytes));
    return bytes;
}

// libcurl's progress callback: ends the transfer when it falls below the pace.
int _keep_pace(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t)
{
    TransferPace* pace = static_cast<TransferPace*>(user);
    if (pace->keepsPace(static_cast<uint64_t>(received), TransferPace::Clock::now())) return 0;
    Log::log(DEBUG_ServerComm, "GET: the answer is too slow: %s\n", pace->reason().c_str());
    return 1;
}

struct EasyHandle {
    CURL* curl;
    ~EasyHandle()
    {
        if (curl) curl_easy_cleanup(curl);
    }
};

} // namespace

bool HTTPResponse::process(const char* bytes, size_t count, size_t limit)
{
    if (count > limit || response.size() > limit - count) return false;
    response.append(bytes, count);
    return true;
}

std::string HTTPRequest::BuildURL(const std::string& baseURL,
                                  const std::map<std::string, std::string>& parameters)
{
    std::string url = baseURL;
    if (!parameters.empty()) {
        url += "?";
        for (const auto& p : parameters) url += p.first + "=" + p.second + "&";
    }
    return url;
}

// "host:port" of a URL, the scheme's port when it names none; the URL itself when it does
// not parse.
std::string HTTPRequest::HostAndPort(const std::string& url)
{
    std::string where = url;
    CURLU* parsed = curl_url();
    char* host = nullptr;
    char* port = nullptr;
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        where = std::string(host) + ":" + port;
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return where;
}

// What failed and why, for a person: the server, the kind of failure and the operating
// system's or the TLS library's reason where libcurl has one.
static std::string sFailureReason(CURL* c, CURLcode rc, const std::string& url, const char* detail,
                                  const TransferPace& pace, long deadlineSeconds)
{
    long osError = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osError);
    const std::string where = HTTPRequest::HostAndPort(url);
    const std::string why = *detail ? detail : curl_easy_strerror(rc);
    switch (rc) {
    case CURLE_COULDNT_CONNECT:
        return "Could not connect to " + where + ": " +
               (osError ? ErrnoText(static_cast<int>(osError)) : why);
    case CURLE_COULDNT_RESOLVE_HOST:
        return "Could not resolve the server's host name in " + url;
    case CURLE_PEER_FAILED_VERIFICATION:
        return "The certificate of " + where + " did not verify: " + why;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CONNECT_ERROR:
        return "TLS with " + where + " failed: " + why;
    case CURLE_OPERATION_TIMEDOUT: {
        double seconds = 0;
        curl_easy_getinfo(c, CURLINFO_TOTAL_TIME, &seconds);
        if (seconds >= static_cast<double>(deadlineSeconds))
            return "The request to " + where + " passed its deadline of " +
                   std::to_string(deadlineSeconds) + " s: " + why;
        return "No answer from " + where + " in time: " + why;
    }
    case CURLE_ABORTED_BY_CALLBACK:
        if (!pace.reason().empty())
            return "The answer from " + where + " came too slowly: " + pace.reason();
        return "Request to " + where + " failed: " + why;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "The update server URL " + url + " is neither http nor https";
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_WRITE_ERROR:
        return "The answer from " + where + " is larger than allowed";
    default:
        return "Request to " + where + " failed: " + why;
    }
}

std::string HTTPRequest::Escape(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

HTTPResponse HTTPRequest::GET(const std::string& baseURL,
                              const std::map<std::string, std::string>& parameters, size_t maxBytes,
                              const HTTPLimits& limits)
{
    _global_init();
    EasyHandle handle{curl_easy_init()};
    HTTPResponse response(BuildURL(baseURL, parameters));
    if (!handle.curl) throw std::runtime_error("Could not create curl instance");

    WriteTarget target{&response, maxBytes};
    CURL* c = handle.curl;
    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode r) {
        if (rc == CURLE_OK) rc = r;
    };
    set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, _rcv_data));
    set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &target));
    set(curl_easy_setopt(c, CURLOPT_URL, response.get_request()));
    // Only the update server's own protocols: a URL cannot make this read a file or speak
    // anything else.
    set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
    // A libcurl whose TLS library cannot check certificate status refuses this option even
    // when it turns the check off, which is its default anyway: that refusal is harmless.
    const CURLcode statusCheck = curl_easy_setopt(c, CURLOPT_SSL_VERIFYSTATUS, 0L);
    set(statusCheck == CURLE_NOT_BUILT_IN ? CURLE_OK : statusCheck);
    // Bounds: a server that falls below the pace over a window is given up (libcurl calls
    // the progress function at least once a second, data or not), every request ends by its
    // overall deadline, and an announced size beyond the ceiling is refused before any byte
    // is buffered.
    TransferPace pace(limits.paceWindowSeconds, limits.minBytesPerSecond,
                      TransferPace::Clock::now());
    const long deadlineSeconds = limits.deadlineSeconds(maxBytes);
    set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds));
    set(curl_easy_setopt(c, CURLOPT_TIMEOUT, deadlineSeconds));
    set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, _keep_pace));
    set(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &pace));
    set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes)));
    // Time-outs must not use signals: the download runs on a worker thread.
    set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
    const char* caBundle = std::getenv(HTTP_CA_BUNDLE_VARIABLE);
    if (caBundle && *caBundle) {
        // Replaces the built-in bundle file; the system's CA directory stays in use, and
        // verification stays on whatever the file holds (an unreadable file fails TLS).
        Log::log(DEBUG_ServerComm, "GET: CA bundle from %s: %s\n", HTTP_CA_BUNDLE_VARIABLE,
                 caBundle);
        set(curl_easy_setopt(c, CURLOPT_CAINFO, caBundle));
    }

    char detail[CURL_ERROR_SIZE] = "";
    set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail));

    Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request());
    if (rc == CURLE_OK) rc = curl_easy_perform(c);
    long status = 0;
    if (rc == CURLE_OK) rc = curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK)
        throw HTTPError(curl_easy_strerror(rc),
                        sFailureReason(c, rc, baseURL, detail, pace, deadlineSeconds));
    response.set_status(status);
    return response;
}
