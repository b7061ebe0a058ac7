// Fuzzes the settings reader: the input is a settings file; every key read is then asked
// for with each typed getter.
#include "FuzzScratch.h"
#include "KeyValueStore.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = fuzzscratch::Write(data, size);
    if (!path) return 0;

    KeyValueStore store(path);
    std::vector<std::string> keys;
    for (const auto& entry : store.entries) keys.push_back(entry.first);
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
