// Client of the update server: one static operation per request (HTTP GET on the server's
// "/cgi/u" with the request in the query string) and the parsers of their line-oriented
// answers. No operation throws; every failure is logged under DEBUG_ServerComm and ends in
// false.
#ifndef UPDATER_UPDATE_SERVER_REQUEST_H
#define UPDATER_UPDATE_SERVER_REQUEST_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

constexpr const char* UPDATE_SERVER_PATH = "/cgi/u";

class UpdateServerRequest {
public:
    typedef std::map<std::string, std::string> BuildMap;
    typedef std::vector<std::pair<std::string, std::string>> BuildVector;

    // The update server host the program was built for.
    static const char* DefaultHost();
    // "http://" or "https://", the build-time server host, then "/cgi/u".
    static std::string DefaultURL(bool https = true);

    // Why the calling thread's last operation failed, for a person ("Could not connect to
    // 127.0.0.1:1: Connection refused", "HTTP status 404 from ...", the server's own status
    // line); empty after a success.
    static std::string LastFailure();

    // Every `url` below is the base URL; null means DefaultURL().
    static bool ping(const char* url);
    // On success sets build (line 2) and firmwareId (line 3, cut at CR or LF), each only
    // when the line exists.
    static bool QueryBuild(uint32_t serialNumber, std::string& build, std::string& firmwareId,
                           const char* url);
    // On success clears payload and sets it to line 2 (the base64 BIRD file) when present.
    // firmwareId and build must not be NULL.
    static bool GetBuild(uint32_t serialNumber, const char* firmwareId, const char* build,
                         std::string& payload, const char* url, bool noCalibration);
    // Clears builds, then on success fills it with build text -> version text.
    static bool GetBuildList(uint32_t serialNumber, BuildMap& builds, const char* url);
    // fingerprint (four words) must not be NULL; serialNumber and build may be NULL. On
    // success sets the serial number (line 2, hexadecimal) and the build (line 3, decimal,
    // 0x-hexadecimal or 0-octal), each only when the line exists.
    static bool GetRecoveryInfo(const uint32_t* fingerprint, uint32_t* serialNumber,
                                uint32_t* build, const char* url);

    // The builds ordered newest version first. Versions that are not three numbers come
    // after all valid ones, in build order.
    static BuildVector SortBuildsByVersion(const BuildMap& builds);
    // "2.12.5" -> {"2", "12", "5"}; anything without exactly three "."-separated pieces
    // (empty pieces count) -> {}.
    static std::vector<std::string> SplitKestrelonVersion(const std::string& version);

    // Answer parsing, shared by the operations above and the fuzz targets. The body is
    // split at line feeds with empty lines passed over; the first line is the status line.
    static std::vector<std::string> SplitAnswerLines(const std::string& body);
    static bool IsStatusOK(const std::vector<std::string>& lines);
    static void ParseQueryBuild(const std::vector<std::string>& lines, std::string& build,
                                std::string& firmwareId);
    static void ParseBuildList(const std::vector<std::string>& lines, BuildMap& builds);
    static void ParseRecoveryInfo(const std::vector<std::string>& lines, uint32_t* serialNumber,
                                  uint32_t* build);
};

#endif
