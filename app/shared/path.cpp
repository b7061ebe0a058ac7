/*
 * Joins parts with "/"; an empty part still gets its separator, an empty list gives "".
 */
#include "path.h"

std::string BuildPathList(std::initializer_list<std::string> parts)
{
    std::string result;
    bool first = true;
    for (const std::string& part : parts) {
        if (!first) result += "/";
        result += part;
        first = false;
    }
    return result;
}
