// Parsing and validation of the command line into Parameters.
#include "Log.h"
#include "OptionReader.h"
#include "Parameters.h"
#include "UpdateServerRequest.h"
#include "aDirectory.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const OptionRow g_rgOptions[] = {
    {OPT_COMMAND, "-B", ARG_NONE, nullptr},
    {OPT_COMMAND, "-L", ARG_NONE, nullptr},
    {OPT_COMMAND, "-D", ARG_NONE, nullptr},
    {OPT_COMMAND, "-G", ARG_NONE, nullptr},
    {OPT_COMMAND, "-I", ARG_NONE, nullptr},
    {OPT_COMMAND, "-U", ARG_NONE, nullptr},
    {OPT_COMMAND, "-OVERRIDE", ARG_NONE, nullptr},
    {OPT_COMMAND, "-N", ARG_NONE, nullptr},
    {OPT_COMMAND, "-Y", ARG_NONE, nullptr},
    {OPT_COMMAND, "-C", ARG_NONE, nullptr},
    {OPT_HELP, "-h", ARG_NONE, nullptr},
    {OPT_HELP, "-H", ARG_NONE, nullptr},
    {OPT_PARAMETER, "-n", ARG_NONE, nullptr},
    {OPT_PARAMETER, "-X", ARG_REQUIRED, "a log mask"},
    {OPT_PARAMETER, "-Z", ARG_REQUIRED, "an argument"},
    {OPT_PARAMETER, "-m", ARG_REQUIRED, "a value (0 or 1)"},
    {OPT_PARAMETER, "-i", ARG_REQUIRED, "a directory"},
    {OPT_PARAMETER, "-b", ARG_REQUIRED, "a build number"},
    {OPT_PARAMETER, "-d", ARG_REQUIRED, "a serial number"},
    {OPT_PARAMETER, "-j", ARG_REQUIRED, "a number from 1 to 64"},
    {OPT_PARAMETER, "-t", ARG_REQUIRED, "a transport (USB, TCPIP or RECOVER)"},
    {OPT_PARAMETER, "-f", ARG_REQUIRED, "a file name"},
    {OPT_PARAMETER, "-r", ARG_REQUIRED, "a router serial number"},
    {OPT_PARAMETER, "-s", ARG_REQUIRED, "a serial port"},
    {OPT_PARAMETER, "-o", ARG_REQUIRED, "a baud rate"},
    {OPT_PARAMETER, "-e", ARG_NONE, nullptr},
    {OPT_PARAMETER, "-l", ARG_REQUIRED, "a message"},
    {OPT_PARAMETER, "-k", ARG_REQUIRED, "a file name"},
    {OPT_PARAMETER, "-u", ARG_REQUIRED, "a URL"},
    {OPT_HELP, "--help", ARG_NONE, nullptr},
    {OPT_HTTP, "--http", ARG_NONE, nullptr},
    {OPT_HTTPS, "--https", ARG_NONE, nullptr},
    {OPT_VERSION, "--version", ARG_NONE, nullptr},
    {OPT_PARAMETER, "--dry-run", ARG_NONE, nullptr},
    {OPT_PARAMETER, "--json", ARG_NONE, nullptr},
    {OPT_END, nullptr, ARG_NONE, nullptr},
};

const size_t HOME_DIRECTORY_CAPACITY = 2048;

// Converts text made up only of characters from allowed. On success end points at the terminator;
// otherwise the result is 0 and end shows where the trouble is. "12x4" in base 10 gives 0 with end
// at "x4". As "0" also gives 0, only end tells the two apart.
uint32_t sGetArg(const char* text, const char** end, const char* allowed, unsigned base)
{
    if (!end) return 0;
    *end = text;
    if (!text) return 0;
    const char* p = text;
    uint64_t value = 0;
    bool overflow = false;
    const char* overflowAt = nullptr;
    for (; *p; ++p) {
        const char* hit = std::strchr(allowed, *p);
        if (!hit) {
            *end = p;
            return 0;
        }
        // This works because both callers allow hexadecimal digits at most; any other character in
        // allowed would get a wrong value.
        unsigned digit = (*p >= '0' && *p <= '9')   ? unsigned(*p - '0')
                         : (*p >= 'a' && *p <= 'f') ? unsigned(*p - 'a' + 10)
                                                    : unsigned(*p - 'A' + 10);
        value = value * base + digit;
        // The result must fit 32 bits: 4294967295 passes, while 4294967296 overflows at its last
        // digit and end points at that "6". The scan still goes on, so an illegal character
        // further along is reported in preference to the overflow.
        if (!overflow && value > 0xFFFFFFFFull) {
            overflow = true;
            overflowAt = p;
            value = 0;
        }
    }
    if (overflow) {
        *end = overflowAt;
        return 0;
    }
    *end = p;
    return static_cast<uint32_t>(value);
}

// Reads a serial number argument ("d" and "r"), dropping a "0x" prefix.
bool sSerialArg(UpdaterDisplayInterface& console, const std::string& argument,
                const char* prefixNote, const char* invalidFormat, uint32_t& out)
{
    const char* text = argument.c_str();
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        Log::log(DEBUG_Updater, "%s", prefixNote);
        // The "x" is not a hexadecimal digit, so leaving the prefix in would make _get_hex_arg
        // stop there and return 0. "0x1A2B" is read as "1A2B".
        text += 2;
    }
    const char* end = nullptr;
    out = _get_hex_arg(text, &end);
    // Zero is never a valid serial number here, so this one test catches an empty argument, a bad
    // character, an overflow and a literal 0.
    if (out == 0) {
        console.message(UpdaterDisplayInterface::LEVEL_ERROR, invalidFormat, text);
        return false;
    }
    return true;
}

// Reads the words of -d: "all", or serial numbers separated by commas, each read as a lone
// one is; new ones are added to the list in order.
bool sSerialListArg(UpdaterDisplayInterface& console, const std::string& argument,
                    Parameters& params)
{
    if (argument == "all") {
        params.allDevices = true;
        return true;
    }
    bool ok = true;
    size_t start = 0;
    for (;;) {
        const size_t comma = argument.find(',', start);
        const std::string word =
            argument.substr(start, comma == std::string::npos ? comma : comma - start);
        uint32_t serial = 0;
        if (!sSerialArg(console, word, "Discarding '0x' serial number prefix\n",
                        "Invalid serial number obtained from argument [%s]", serial)) {
            ok = false;
        } else if (std::find(params.deviceSerialNumbers.begin(), params.deviceSerialNumbers.end(),
                             serial) == params.deviceSerialNumbers.end()) {
            params.deviceSerialNumbers.push_back(serial);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return ok;
}

// Reads a decimal argument ("b" and "o").
bool sDecimalArg(UpdaterDisplayInterface& console, const OptionRow* row,
                 const std::string& argument, uint32_t& out)
{
    const char* end = nullptr;
    out = _get_int_arg(argument.c_str(), &end);
    // The end pointer is tested, not the value, because 0 is a legal number here. "12a" fails with
    // "a" left over, and an overflow fails too, since end then points at a digit.
    if (*end != '\0') {
        console.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                        row->text, end);
        return false;
    }
    return true;
}

// The update server URL of -u: a full http or https URL as it stands, or "host:port" (as the
// help shows it) made into the default scheme's URL with the server's path.
bool sServerURL(UpdaterDisplayInterface& console, const std::string& argument, std::string& url)
{
    const size_t schemeEnd = argument.find("://");
    if (schemeEnd == std::string::npos) {
        if (argument.empty()) {
            console.message(UpdaterDisplayInterface::LEVEL_ERROR,
                            "Option -u needs a host:port or an http or https URL");
            return false;
        }
        const std::string scheme = DefaultURL().substr(0, DefaultURL().find("://"));
        url = scheme + "://" + argument +
              (argument.find('/') == std::string::npos ? UPDATE_SERVER_PATH : "");
        return true;
    }
    std::string scheme = argument.substr(0, schemeEnd);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") {
        console.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Update server URL [%s] is neither http nor https", argument.c_str());
        return false;
    }
    url = argument;
    return true;
}

} // namespace

const char* DefaultServerHost()
{
    return UpdateServerRequest::DefaultHost();
}
std::string DefaultHttpURL()
{
    return UpdateServerRequest::DefaultURL(false);
}
std::string DefaultHttpsURL()
{
    return UpdateServerRequest::DefaultURL(true);
}
std::string DefaultURL()
{
    return DefaultHttpsURL();
}

uint32_t _get_hex_arg(const char* text, const char** end)
{
    return sGetArg(text, end, "0123456789ABCDEFabcdef", 16);
}

uint32_t _get_int_arg(const char* text, const char** end)
{
    return sGetArg(text, end, "0123456789", 10);
}

aErr _home_directory(std::string& home)
{
    // HOME first, as users of sudo and containers expect; the password entry's home else.
    const char* variable = std::getenv("HOME");
    if (variable && *variable) {
        home = variable;
        return aErrNone;
    }
    char entry[HOME_DIRECTORY_CAPACITY] = "";
    const aErr err = aDirectory_GetHomeDirectory(entry, sizeof entry);
    home = err == aErrNone ? entry : "";
    return err;
}

int _validate_params(Parameters*)
{
    return 0;
}

int _release_params(Parameters*)
{
    return 0;
}

int _get_params(UpdaterDisplayInterface& console, int argc, const char* const* argv,
                Parameters* params)
{
    if (!params) return 1;
    *params = Parameters();
    params->url = DefaultURL();
    if (argc > 0 && argv[0]) {
        std::string name = argv[0];
        const size_t cut = name.find_last_of("\\/");
        params->applicationName = cut == std::string::npos ? name : name.substr(cut + 1);
    }
    _home_directory(params->homeDirectory);

    OptionReader reader(g_rgOptions, argc, argv);
    int urlOptions = 0;
    bool failed = false;
    const OptionRow* row = nullptr;
    std::string arg;
    std::string fault;
    for (OptionReader::Result result;
         (result = reader.next(row, arg, fault)) != OptionReader::END;) {
        if (result == OptionReader::FAULT) {
            console.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", fault.c_str());
            failed = true;
            continue;
        }
        const char letter = row->text[1];
        switch (row->kind) {
        case OPT_HELP:
            params->commands.Set(CMD_HELP);
            params->helpRequested = true;
            return 0;
        case OPT_VERSION:
            params->versionRequested = true;
            return 0;
        case OPT_HTTPS:
            params->url = DefaultHttpsURL();
            ++urlOptions;
            break;
        case OPT_HTTP:
            params->url = DefaultHttpURL();
            ++urlOptions;
            break;
        case OPT_COMMAND:
            switch (letter) {
            case 'B':
                params->commands.Set(CMD_LIST_BUILDS);
                break;
            case 'L':
                params->commands.Set(CMD_LIST_LOCAL);
                break;
            case 'D':
                params->commands.Set(CMD_DISCOVER);
                break;
            case 'G':
                params->commands.Set(CMD_GET);
                break;
            case 'I':
                params->commands.Set(CMD_INFO);
                break;
            case 'U':
                params->commands.Set(CMD_UPDATE);
                break;
            case 'N':
                params->commands.Set(CMD_FINGERPRINT);
                break;
            case 'C':
                params->commands.Set(CMD_CHECK);
                break;
            case 'O':
                params->override = true;
                break;
            default:
                console.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unhandled command: [%s]",
                                row->text);
                failed = true;
                break;
            }
            break;
        case OPT_PARAMETER:
            switch (letter) {
            case 'd':
                if (!sSerialListArg(console, arg, *params)) failed = true;
                break;
            case 'j': {
                const char* end = nullptr;
                const uint32_t value = _get_int_arg(arg.c_str(), &end);
                if (*end != '\0' || value < 1 || value > kMaxJobs) {
                    console.message(UpdaterDisplayInterface::LEVEL_ERROR,
                                    "Option -j needs a number from 1 to %u, not [%s]", kMaxJobs,
                                    arg.c_str());
                    failed = true;
                } else {
                    params->jobs = value;
                }
                break;
            }
            case 'r':
                if (!sSerialArg(console, arg, "Discarding '0x' router serial number prefix\n",
                                "Invalid router serial number obtained from argument [%s]",
                                params->routerSerialNumber))
                    failed = true;
                break;
            case 'b': {
                uint32_t value = 0;
                if (sDecimalArg(console, row, arg, value))
                    params->build = std::to_string(value);
                else
                    failed = true;
                break;
            }
            case 'o': {
                uint32_t value = 0;
                if (sDecimalArg(console, row, arg, value))
                    params->baudRate = value;
                else
                    failed = true;
                break;
            }
            case 't':
                params->transportGiven = true;
                if (arg.compare(0, 3, "USB") == 0) {
                    params->transport = USB;
                } else if (arg.compare(0, 3, "TCP") == 0) {
                    params->transport = TCPIP;
                } else if (arg.compare(0, 7, "RECOVER") == 0) {
                    params->transport = TRANSPORT_RECOVER;
                } else {
                    console.message(UpdaterDisplayInterface::LEVEL_ERROR,
                                    "Invalid transport type:[%s]\nMust be one of the following: "
                                    "USB, TCPIP, RECOVER",
                                    arg.c_str());
                    params->transport = INVALID;
                    failed = true;
                }
                break;
            case 'X': {
                params->logMaskGiven = true;
                const char* text = arg.c_str();
                const int base = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
                char* end = nullptr;
                errno = 0;
                const unsigned long value = std::strtoul(text, &end, base);
                if (*end != '\0') {
                    console.message(
                        UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                        row->text, end);
                    failed = true;
                } else {
                    params->logMask = static_cast<uint32_t>(value);
                    Log::ActivatePackage(params->logMask);
                }
                break;
            }
            case 'Z':
                params->commands.Set(CMD_HIDDEN);
                break;
            case 'm':
                params->ueiBytesLoad =
                    arg.compare(0, 1, "1") == 0 || arg.compare(0, 4, "true") == 0;
                break;
            case 'i':
                params->storeDirectory = arg;
                break;
            case 'f':
                params->birdFilePath = arg;
                break;
            case 's':
                params->serialPort = arg;
                break;
            case 'l':
                params->deviceLogMessage = arg;
                break;
            case 'k':
                params->logFileName = arg;
                params->logFileGiven = true;
                break;
            case 'u':
                if (!sServerURL(console, arg, params->url)) failed = true;
                ++urlOptions;
                break;
            case 'e':
                params->echoEnabled = true;
                break;
            case 'n':
                params->nFlag = true;
                break;
            case '-': // the long parameters, --dry-run and --json
                if (std::strcmp(row->text, "--json") == 0)
                    params->json = true;
                else
                    params->dryRun = true;
                break;
            default:
                break;
            }
            break;
        default:
            break;
        }
    }

    params->deviceSerialNumber = params->deviceSerialNumbers.size() == 1 && !params->allDevices
                                     ? params->deviceSerialNumbers.front()
                                     : 0;
    // Only -U, -G and -D work on several modules; every other command names one.
    if (SeveralModules(*params) &&
        (params->commands.Bits() & ~(CMD_UPDATE | CMD_GET | CMD_DISCOVER)) != 0) {
        console.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Option -d names several modules: only -U, -G and -D work on several");
        failed = true;
    }
    if (SeveralModules(*params) && params->transport == TRANSPORT_RECOVER) {
        console.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Option -d names several modules: recovery works on one");
        failed = true;
    }

    if (urlOptions > 1) {
        console.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Multiple update server URLs specified. Choose one of: --https, --http, "
                        "or -U <host:port>.");
        failed = true;
    }

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->applicationName.c_str());
    for (int i = 0; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i] ? argv[i] : "");
    if (failed) return 1;
    return _validate_params(params);
}
