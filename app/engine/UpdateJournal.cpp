#include "UpdateJournal.h"

#include "KeyValueStore.h"
#include "TextFormat.h"
#include "UpdaterStore.h"
#include "path.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

const char* const kPhasesInLoader[] = {"await re-enumeration", "firmware", "restart"};

std::string sPath(const std::string& storeDirectory, uint32_t serialNumber)
{
    return BuildPath(storeDirectory, SerialNumberText(serialNumber), UpdateJournal::FILENAME);
}

uint32_t sNumber(const std::string& text, int base)
{
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, base));
}

} // namespace

bool UpdateJournal::loaderStarted() const
{
    for (const char* p : kPhasesInLoader)
        if (phase == p) return true;
    return false;
}

bool readJournal(const std::string& storeDirectory, uint32_t serialNumber, UpdateJournal& journal)
{
    journal = UpdateJournal();
    const std::string path = sPath(storeDirectory, serialNumber);
    if (access(path.c_str(), F_OK) != 0) return false;
    KeyValueStore kv;
    kv.Load(path.c_str());
    if (!kv.problem.empty() || kv.GetString("serial").empty()) return false;
    journal.serialNumber = sNumber(kv.GetString("serial"), 16);
    if (journal.serialNumber != serialNumber) return false;
    journal.model = kv.GetString("model");
    journal.file = kv.GetString("file");
    journal.sha256 = kv.GetString("sha256");
    journal.build = sNumber(kv.GetString("build"), 10);
    journal.phase = kv.GetString("phase");
    journal.reason = kv.GetString("reason");
    journal.link = kv.GetString("link");
    journal.usbPort = kv.GetString("usb_port");
    journal.ipAddress = kv.GetString("ip_address");
    journal.ipPort = sNumber(kv.GetString("ip_port"), 10);
    journal.router = sNumber(kv.GetString("router"), 16);
    journal.moduleAddress = sNumber(kv.GetString("module_address"), 10);
    return true;
}

bool writeJournal(const std::string& storeDirectory, const UpdateJournal& journal)
{
    const std::pair<const char*, std::string> fields[] = {
        {"serial", SerialNumberText(journal.serialNumber)},
        {"model", journal.model},
        {"file", journal.file},
        {"sha256", journal.sha256},
        {"build", std::to_string(journal.build)},
        {"phase", journal.phase},
        {"reason", journal.reason},
        {"link", journal.link},
        {"usb_port", journal.usbPort},
        {"ip_address", journal.ipAddress},
        {"ip_port", std::to_string(journal.ipPort)},
        {"router", SerialNumberText(journal.router)},
        {"module_address", std::to_string(journal.moduleAddress)},
    };
    std::string text;
    for (const auto& field : fields) {
        std::string value = field.second;
        for (char& c : value)
            if (c == '\n' || c == '\r') c = ' ';
        text += std::string(field.first) + "=" + value + "\n";
    }
    const UpdaterStoreItem folder(storeDirectory, SerialNumberText(journal.serialNumber),
                                  STORE_ITEM_DIRECTORY, false);
    return folder.WriteFile(UpdateJournal::FILENAME, reinterpret_cast<const uint8_t*>(text.data()),
                            text.size()) == aErrNone;
}

void removeJournal(const std::string& storeDirectory, uint32_t serialNumber)
{
    unlink(sPath(storeDirectory, serialNumber).c_str());
}

std::vector<UpdateJournal> readJournals(const std::string& storeDirectory)
{
    std::vector<UpdateJournal> journals;
    try {
        const UpdaterStore store(storeDirectory, false);
        for (uint32_t serial : store.ListDevices()) {
            UpdateJournal journal;
            if (readJournal(storeDirectory, serial, journal)) journals.push_back(journal);
        }
    } catch (const std::exception&) {
    }
    return journals;
}

bool journalMatches(const UpdateJournal& journal, const linkSpec& spec)
{
    if (journal.router != 0)
        return spec.router_serial_num == journal.router && spec.module == journal.moduleAddress;
    if (journal.link == "TCPIP") {
        if (spec.type != TCPIP) return false;
        in_addr address{};
        address.s_addr = spec.ip_address;
        return journal.ipAddress == inet_ntoa(address) && journal.ipPort == spec.ip_port;
    }
    if (spec.type != USB) return false;
    return journal.usbPort.empty() || journal.usbPort == usbPortPath(spec);
}

std::string usbPortPath(const linkSpec& spec)
{
    if (spec.type != USB) return std::string();
    return std::string(spec.port_name, strnlen(spec.port_name, sizeof spec.port_name));
}

std::string journalPlace(const UpdateJournal& journal)
{
    if (journal.router != 0)
        return "router " + SerialNumberText(journal.router) + " address " +
               std::to_string(journal.moduleAddress);
    if (journal.link == "TCPIP")
        return "TCPIP " + journal.ipAddress + ":" + std::to_string(journal.ipPort);
    return journal.usbPort.empty() ? "USB" : "USB port " + journal.usbPort;
}

std::string fileSha256(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::string();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    unsigned char buffer[65536];
    size_t n = 0;
    while (ok && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        ok = EVP_DigestUpdate(ctx.get(), buffer, n) == 1;
    ok = ok && !std::ferror(f);
    std::fclose(f);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::string();
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}
