// Fuzzes the settings reader: the input is a settings file; every key read is then asked
// for with each typed getter.
#include "KeyValueStore.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string& sScratchPath()
{
    static const std::string path = [] {
        char name[] = "/tmp/settings_load.XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        return std::string(name);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* out = std::fopen(sScratchPath().c_str(), "wb");
    if (!out)
        return 0;
    std::fwrite(data, 1, size, out);
    std::fclose(out);

    KeyValueStore store(sScratchPath().c_str());
    std::vector<std::string> keys;
    for (const auto& entry : store.entries)
        keys.push_back(entry.first);
    for (const std::string& key : keys) {
        store.GetString(key, nullptr);
        store.GetInt(key, 1);
        store.GetHex(key, 2);
        store.GetBOOL(key, true);
        store.GetDouble(key, 3.0);
        (void)store[key];
    }
    KeyValueStore copy(store);
    copy.Add(store);
    return 0;
}
