// A listing of a folder tree for before-and-after comparisons: every entry's path relative to
// the root, with a file's bytes, so that any file made, removed or changed shows.
#ifndef TESTS_E2E_STORE_LISTING_H
#define TESTS_E2E_STORE_LISTING_H

#include "TestSupport.h"

#include <filesystem>
#include <map>
#include <string>

// Path -> contents ("<dir>" for a folder); empty when the root does not exist.
inline std::map<std::string, std::string> listTree(const std::string& root)
{
    std::map<std::string, std::string> entries;
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
        const std::string path = std::filesystem::relative(entry.path(), root, ec).string();
        entries[path] = entry.is_directory() ? "<dir>" : testsupport::readFile(entry.path());
    }
    return entries;
}

#endif
