// Path joining for the store and the front end: separators are always inserted, never
// merged, and there is no limit on the number of parts.
#ifndef UPDATER_PATH_H
#define UPDATER_PATH_H

#include <initializer_list>
#include <string>

// BuildPath("a", "b", "c") gives "a/b/c"; BuildPath("a/", "b") gives "a//b".
std::string BuildPathList(std::initializer_list<std::string> parts);

template <typename... Parts> std::string BuildPath(const std::string& first, const Parts&... rest)
{
    return BuildPathList({first, std::string(rest)...});
}

#endif
